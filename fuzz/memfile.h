// The fuzz targets' file of an input, for the engine's pread path: a memfd
// holding the bytes, closed when it goes; fd is -1 when it cannot be made
// (the target then skips the file half of its input).
#ifndef VEXLORA_FUZZ_MEMFILE_H
#define VEXLORA_FUZZ_MEMFILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

struct MemFile {
    int fd = -1;
    MemFile(const uint8_t *data, size_t size) {
        fd = memfd_create("fuzz", 0);
        if (fd < 0)
            return;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) {
                close(fd);
                fd = -1;
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    ~MemFile() {
        if (fd >= 0)
            close(fd);
    }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
};

#endif
