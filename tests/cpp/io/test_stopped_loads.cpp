// The three NPY loads, stopped by a pending signal as they copy a large
// file's data: Interrupted and nothing returned, the file as it was; run
// again, the array of an undisturbed load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/stopped_call.hpp"
#include "kavil/io/npy.hpp"

using kavil::testing::bytesDigest;
using kavil::testing::StoppedCall;
using kavil::testing::StoppedCallCase;
using namespace kavil::io;

namespace {

// A float64 file of 5 Mi values, 40 MiB: three blocks of the copy.
struct NpyFile {
    std::string path;
    std::vector<uint8_t> bytes;

    NpyFile() {
        NpyArray array;
        // 5 Mi float64 elements take the 40 MiB of data below.
        array.header.shape = {5u << 20};
        array.data.resize(size_t{40} << 20);
        // The pattern varies with position, so misplaced or skipped bytes change the digest.
        for (size_t i = 0; i < array.data.size(); ++i) array.data[i] = static_cast<uint8_t>(i * 167 + (i >> 16));
        // The memory image and the file on disk hold the same bytes, so every load starts from the
        // same array.
        bytes = saveNpyToMemory(array);
        path = (std::filesystem::temp_directory_path() / ("kavil_stopped_" + std::to_string(::getpid()) + ".npy"))
                   .string();
        saveNpy(path, array);
    }
    ~NpyFile() { std::filesystem::remove(path); }

    // The file's bytes are read back and digested so that its state after a stopped load can be
    // compared with the state before.
    std::vector<double> contents() const {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytesDigest(read.data(), read.size());
    }
};

std::vector<double> arrayDigest(const NpyArray& a) {
    std::vector<double> out = bytesDigest(a.data.data(), a.data.size());
    // The shape is appended so that an array with the right bytes but a wrong shape gives a
    // different digest.
    out.insert(out.end(), a.header.shape.begin(), a.header.shape.end());
    return out;
}

template <typename Load>
StoppedCall loadCall(Load load) {
    // shared_ptr keeps the file, and its removal in the destructor, alive for as long as either
    // lambda or a copy of them exists.
    auto file = std::make_shared<NpyFile>();
    // The first function yields the load's digest; the second yields the file's digest.
    return {[file, load] { return load(*file); }, [file] { return file->contents(); }};
}

StoppedCall fromFile() {
    return loadCall([](const NpyFile& f) { return arrayDigest(loadNpy(f.path)); });
}

StoppedCall fromMemory() {
    return loadCall([](const NpyFile& f) { return arrayDigest(loadNpyFromMemory(f.bytes)); });
}

StoppedCall intoBuffer() {
    return loadCall([](const NpyFile& f) {
        std::vector<uint8_t> buffer;
        // The callback sizes the buffer to the byte count the loader asks for and hands back its
        // storage for the loader to fill.
        loadNpyInto(f.path, [&](const NpyHeader&, uint64_t bytes) {
            buffer.resize(bytes);
            return static_cast<void*>(buffer.data());
        });
        // Only the data is digested here, since loadNpyInto returns no array.
        return bytesDigest(buffer.data(), buffer.size());
    });
}

class StoppedLoad : public ::testing::TestWithParam<StoppedCallCase> {};

}  // namespace

TEST_P(StoppedLoad, ThrowsInterruptedAndLeavesTheFileAsItWas) {
    kavil::testing::expectStoppedCallLeavesNothing(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Calls, StoppedLoad,
                         ::testing::Values(StoppedCallCase{"loadNpy", fromFile},
                                           StoppedCallCase{"loadNpyFromMemory", fromMemory},
                                           StoppedCallCase{"loadNpyInto", intoBuffer}),
                         [](const auto& info) { return std::string(info.param.name); });
