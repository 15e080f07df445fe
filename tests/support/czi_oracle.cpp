// What libCZI reads from a CZI file, for the tests of vexlora's CZI reader.
//
//   czi_oracle subblocks FILE OUT
//       one line per subblock of the directory on stdout:
//         index x y w h stored_w stored_h m pixeltype compression pyramid
//         coordinate
//       (m is "-" when the subblock has none; coordinate as "C0Z1"), and the
//       bitmap of each, decoded with libCZI's strict options, rows packed,
//       appended to OUT in that order.
//   czi_oracle plane FILE OUT X Y W H [COORDINATE]
//       the plane at COORDINATE ("C1Z0", or "" for none) composed over the
//       rectangle (X, Y, W, H) of the file's coordinates by the single-channel
//       tile accessor (layer 0, sorted by M, background 0), rows packed, to
//       OUT; prints the pixel type.
//   czi_oracle scaled FILE OUT X Y W H ZOOM [COORDINATE]
//       the same through the scaling tile accessor at ZOOM (0.5 for pyramid
//       level 1, ...): the plane drawn from the pyramid layer nearest ZOOM
//       at or above it, resampled by nearest neighbour; background 0,
//       sorted by M; prints the pixel type and the size of the bitmap.
//   czi_oracle attachments FILE OUT
//       one line per attachment: index, content type, size and name; the
//       data of each appended to OUT in that order.
//   czi_oracle jxr PIXELTYPE W H QUALITY IN OUT
//       the pixels of IN (W x H of the pixel type's number, rows packed, as
//       CZI stores them) compressed by libCZI's JPEG XR encoder at QUALITY
//       (0 to 1000, 1000 lossless), to OUT: the data of a jpgxr subblock.
//   czi_oracle time FILE ROUNDS open | plane X Y W H
//       for the benchmarks: the best of ROUNDS wall times in seconds of
//       opening the file and reading its statistics, or of composing the
//       plane (X, Y, W, H) as `plane` does (the file opened beforehand).
// Exits 1 with libCZI's message when it fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "libCZI.h"

namespace {

std::wstring widen(const char *s) {
    std::wstring w;
    for (; *s; s++)
        w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*s)));
    return w;
}

std::shared_ptr<libCZI::ICZIReader> open(const char *path) {
    auto stream = libCZI::CreateStreamFromFile(widen(path).c_str());
    auto reader = libCZI::CreateCZIReader();
    reader->Open(stream);
    return reader;
}

// Appends the bitmap's rows, without their padding, to `out`.
void write_bitmap(libCZI::IBitmapData *bitmap, std::ofstream &out) {
    const size_t row = static_cast<size_t>(bitmap->GetWidth()) *
                       libCZI::Utils::GetBytesPerPixel(bitmap->GetPixelType());
    libCZI::ScopedBitmapLockerP lock{bitmap};
    for (uint32_t y = 0; y < bitmap->GetHeight(); y++)
        out.write(static_cast<const char *>(lock.ptrDataRoi) + static_cast<size_t>(y) * lock.stride,
                  static_cast<std::streamsize>(row));
}

// The pixel type of the first subblock: libCZI finds none by itself for a
// coordinate without C.
libCZI::PixelType first_pixel_type(const std::shared_ptr<libCZI::ICZIReader> &reader) {
    libCZI::PixelType pixeltype = libCZI::PixelType::Invalid;
    reader->EnumerateSubBlocks([&](int, const libCZI::SubBlockInfo &info) {
        pixeltype = info.pixelType;
        return false;
    });
    return pixeltype;
}

// An accessor's options as the tests compose: on black, in ascending M.
template <class Options> Options drawing() {
    Options options;
    options.Clear();
    options.backGroundColor.r = options.backGroundColor.g = options.backGroundColor.b = 0;
    options.sortByM = true;
    return options;
}

libCZI::IntRectAndFrameOfReference raw_roi(int x, int y, int w, int h) {
    libCZI::IntRectAndFrameOfReference roi;
    roi.frame_of_reference = libCZI::CZIFrameOfReference::RawSubBlockCoordinateSystem;
    roi.rectangle = libCZI::IntRect{x, y, w, h};
    return roi;
}

int subblocks(const char *path, const char *output) {
    auto reader = open(path);
    std::ofstream out(output, std::ios::binary);
    libCZI::CreateBitmapOptions strict;
    strict.handle_uncompressed_data_size_mismatch = false;
    strict.handle_jpgxr_bitmap_mismatch = false;
    strict.handle_zstd_data_size_mismatch = false;
    reader->EnumerateSubBlocks([&](int index, const libCZI::SubBlockInfo &info) {
        auto block = reader->ReadSubBlock(index);
        auto bitmap = block->CreateBitmap(&strict);
        std::string m = libCZI::Utils::IsValidMindex(info.mIndex) ? std::to_string(info.mIndex)
                                                                  : std::string("-");
        std::cout << index << ' ' << info.logicalRect.x << ' ' << info.logicalRect.y << ' '
                  << info.logicalRect.w << ' ' << info.logicalRect.h << ' ' << info.physicalSize.w
                  << ' ' << info.physicalSize.h << ' ' << m << ' '
                  << static_cast<int>(info.pixelType) << ' ' << info.compressionModeRaw << ' '
                  << static_cast<int>(info.pyramidType) << ' '
                  << libCZI::Utils::DimCoordinateToString(&info.coordinate) << '\n';
        write_bitmap(bitmap.get(), out);
        return true;
    });
    return 0;
}

int plane(const char *path, const char *output, int x, int y, int w, int h, const char *coord) {
    auto reader = open(path);
    libCZI::CDimCoordinate coordinate = libCZI::CDimCoordinate::Parse(coord);
    auto accessor = reader->CreateSingleChannelTileAccessor();
    auto options = drawing<libCZI::ISingleChannelTileAccessor::Options>();
    auto bitmap = accessor->Get(first_pixel_type(reader), raw_roi(x, y, w, h), &coordinate,
                                &options);
    std::ofstream out(output, std::ios::binary);
    write_bitmap(bitmap.get(), out);
    std::cout << static_cast<int>(bitmap->GetPixelType()) << '\n';
    return 0;
}

int scaled(const char *path, const char *output, int x, int y, int w, int h, float zoom,
           const char *coord) {
    auto reader = open(path);
    libCZI::CDimCoordinate coordinate = libCZI::CDimCoordinate::Parse(coord);
    auto accessor = reader->CreateSingleChannelScalingTileAccessor();
    auto options = drawing<libCZI::ISingleChannelScalingTileAccessor::Options>();
    auto bitmap = accessor->Get(first_pixel_type(reader), raw_roi(x, y, w, h), &coordinate,
                                zoom, &options);
    std::ofstream out(output, std::ios::binary);
    write_bitmap(bitmap.get(), out);
    std::cout << static_cast<int>(bitmap->GetPixelType()) << ' ' << bitmap->GetWidth() << ' '
              << bitmap->GetHeight() << '\n';
    return 0;
}

int attachments(const char *path, const char *output) {
    auto reader = open(path);
    std::ofstream out(output, std::ios::binary);
    reader->EnumerateAttachments([&](int index, const libCZI::AttachmentInfo &info) {
        auto attachment = reader->ReadAttachment(index);
        size_t size = 0;
        auto data = attachment->GetRawData(&size);
        std::cout << index << ' ' << info.contentFileType << ' ' << size << ' ' << info.name
                  << '\n';
        out.write(static_cast<const char *>(data.get()), static_cast<std::streamsize>(size));
        return true;
    });
    return 0;
}

int jxr(int pixeltype, int w, int h, int quality, const char *input, const char *output) {
    const auto type = static_cast<libCZI::PixelType>(pixeltype);
    const size_t stride = static_cast<size_t>(w) * libCZI::Utils::GetBytesPerPixel(type);
    std::ifstream in(input, std::ios::binary);
    std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (pixels.size() != stride * static_cast<size_t>(h)) {
        std::cerr << "jxr: " << pixels.size() << " bytes of pixels, " << stride * h
                  << " expected\n";
        return 2;
    }
    libCZI::CompressParametersOnMap parameters;
    parameters.map[static_cast<int>(libCZI::CompressionParameterKey::JXRLIB_QUALITY)] =
        libCZI::CompressParameter(static_cast<std::uint32_t>(quality));
    auto block = libCZI::JxrLibCompress::Compress(type, w, h, static_cast<std::uint32_t>(stride),
                                                  pixels.data(), &parameters);
    std::ofstream out(output, std::ios::binary);
    out.write(static_cast<const char *>(block->GetPtr()),
              static_cast<std::streamsize>(block->GetSizeOfData()));
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int timing(const char *path, int rounds, char **args, int nargs) {
    double best = 1e30;
    const bool open_only = nargs == 1 && std::strcmp(args[0], "open") == 0;
    if (!open_only && !(nargs == 5 && std::strcmp(args[0], "plane") == 0))
        return 2;
    for (int k = 0; k < rounds; k++) {
        if (open_only) {
            const auto start = std::chrono::steady_clock::now();
            auto reader = open(path);
            auto statistics = reader->GetStatistics();
            best = std::min(best, seconds_since(start));
            if (statistics.subBlockCount < 0)
                return 1;
            continue;
        }
        auto reader = open(path);
        const libCZI::PixelType pixeltype = first_pixel_type(reader);
        libCZI::CDimCoordinate coordinate = libCZI::CDimCoordinate::Parse("");
        auto options = drawing<libCZI::ISingleChannelTileAccessor::Options>();
        const auto roi = raw_roi(std::atoi(args[1]), std::atoi(args[2]), std::atoi(args[3]),
                                 std::atoi(args[4]));
        const auto start = std::chrono::steady_clock::now();
        auto accessor = reader->CreateSingleChannelTileAccessor();
        auto bitmap = accessor->Get(pixeltype, roi, &coordinate, &options);
        best = std::min(best, seconds_since(start));
    }
    std::cout << best << '\n';
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        if (argc == 4 && std::strcmp(argv[1], "subblocks") == 0)
            return subblocks(argv[2], argv[3]);
        if ((argc == 8 || argc == 9) && std::strcmp(argv[1], "plane") == 0)
            return plane(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                         std::atoi(argv[6]), std::atoi(argv[7]), argc == 9 ? argv[8] : "");
        if ((argc == 9 || argc == 10) && std::strcmp(argv[1], "scaled") == 0)
            return scaled(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                          std::atoi(argv[6]), std::atoi(argv[7]), std::strtof(argv[8], nullptr),
                          argc == 10 ? argv[9] : "");
        if (argc == 4 && std::strcmp(argv[1], "attachments") == 0)
            return attachments(argv[2], argv[3]);
        if (argc >= 5 && std::strcmp(argv[1], "time") == 0)
            return timing(argv[2], std::atoi(argv[3]), argv + 4, argc - 4);
        if (argc == 8 && std::strcmp(argv[1], "jxr") == 0)
            return jxr(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                       std::atoi(argv[5]), argv[6], argv[7]);
    } catch (const std::exception &e) {
        std::cerr << "libCZI: " << e.what() << '\n';
        return 1;
    }
    std::cerr << "usage: czi_oracle subblocks FILE OUT | plane FILE OUT X Y W H [COORDINATE] | "
                 "scaled FILE OUT X Y W H ZOOM [COORDINATE] | attachments FILE OUT | "
                 "jxr PIXELTYPE W H QUALITY IN OUT | time FILE ROUNDS open|plane X Y W H\n";
    return 2;
}
