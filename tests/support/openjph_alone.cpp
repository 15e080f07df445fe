/* OpenJPH alone, without the package's codestream check: decodes a
 * codestream from a memory file the way the _wavelet module drives OpenJPH,
 * so that tests can show which inputs end the process without the check.
 *
 *     openjph_alone FILE RESILIENT(0|1) SKIPRES
 *
 * Prints "ok" or "error <text>"; an abort shows as a signal. */
#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_message.h>
#include <openjph/ojph_params.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 4) {
        return 2;
    }
    FILE *f = std::fopen(argv[1], "rb");
    if (f == nullptr) {
        return 2;
    }
    std::vector<unsigned char> data(1 << 24);
    const size_t size = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    const bool resilient = std::atoi(argv[2]) != 0;
    const unsigned skip = unsigned(std::atoi(argv[3]));
    ojph::set_message_level(ojph::OJPH_MSG_NO_MSG);
    try {
        ojph::mem_infile file;
        file.open(data.data(), size);
        ojph::codestream cs;
        if (resilient) {
            cs.enable_resilience();
        }
        cs.read_headers(&file);
        cs.restrict_input_resolution(skip, skip);
        cs.create();
        ojph::param_siz siz = cs.access_siz();
        const unsigned lines = siz.get_recon_height(0) * siz.get_num_components();
        for (unsigned i = 0; i < lines; i++) {
            unsigned comp;
            if (cs.pull(comp) == nullptr) {
                break;
            }
        }
        cs.close();
        std::printf("ok\n");
    } catch (const std::exception &e) {
        std::printf("error %s\n", e.what());
    }
    return 0;
}
