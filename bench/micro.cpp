// Micro-benchmarks of the start-code searches and the video bit reader, over a buffer the size
// of the reader's own filled with a real stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bitstream/start_code.h"
#include "video/video_stream.h"

namespace gopscan {
namespace {

using bytes = std::vector<uint8_t>;

// The fixture repeated to 512 KiB; random bytes when it can't be read.
const bytes& stream_bytes() {
    static const bytes data = [] {
        std::ifstream in(GOPSCAN_FIXTURES "/mpeg2_interlaced_tff.m2v", std::ios::binary);
        bytes piece((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (piece.empty()) {
            std::mt19937 random(1);
            piece.resize(4096);
            for (uint8_t& b : piece) b = static_cast<uint8_t>(random());
        }
        bytes out;
        while (out.size() < static_cast<size_t>(video_buffer_size))
            out.insert(out.end(), piece.begin(), piece.end());
        out.resize(static_cast<size_t>(video_buffer_size));
        return out;
    }();
    return data;
}

void count_bytes(benchmark::State& state, size_t size) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Walks every start code of the buffer, as the video reader does.
void forward_search(benchmark::State& state, const start_code_search* search) {
    const bytes& data = stream_bytes();
    const uint8_t* const end = data.data() + data.size();
    for (auto _ : state) {
        int64_t found = 0;
        for (const uint8_t* p = data.data(); (p = search->find(p, end)) != nullptr; p += 3) ++found;
        benchmark::DoNotOptimize(found);
    }
    count_bytes(state, data.size());
}

void backward_search(benchmark::State& state, const start_code_search* search) {
    const bytes& data = stream_bytes();
    for (auto _ : state) {
        int64_t found = 0;
        const uint8_t* last = data.data() + data.size() - 1;
        for (const uint8_t* q; (q = search->backward(last, data.data())) != nullptr; last = q + 1)
            ++found;
        benchmark::DoNotOptimize(found);
    }
    count_bytes(state, data.size());
}

// A search over a stretch without any candidate: the pure scanning speed.
void scan_without_prefix(benchmark::State& state, const start_code_search* search) {
    const bytes data(static_cast<size_t>(video_buffer_size), 0x47);
    for (auto _ : state)
        benchmark::DoNotOptimize(search->find(data.data(), data.data() + data.size()));
    count_bytes(state, data.size());
}

// The transport-stream source's search of a PES packet's bytes in runs of 64 KiB: for its end,
// noting the codes the scan stops at on the way.
void packet_end_search(benchmark::State& state, const start_code_search* search) {
    const bytes& data = stream_bytes();
    for (auto _ : state) {
        int64_t noted = 0;
        for (size_t at = 0; at < data.size(); at += 0x10000) {
            const uint8_t* const end = data.data() + std::min(at + 0x10000, data.size());
            for (const uint8_t* p = data.data() + at;
                 (p = search->above_or_among(p, end, 0xBB, scan_code_ids)) != nullptr; p += 3)
                ++noted;
        }
        benchmark::DoNotOptimize(noted);
    }
    count_bytes(state, data.size());
}

// The scan's search, passing over every code it does not act on.
void scan_search(benchmark::State& state, const start_code_search* search) {
    const bytes& data = stream_bytes();
    const uint8_t* const end = data.data() + data.size();
    for (auto _ : state) {
        int64_t found = 0;
        for (const uint8_t* p = data.data(); (p = search->among(p, end, scan_code_ids)) != nullptr;
             p += 3)
            ++found;
        benchmark::DoNotOptimize(found);
    }
    count_bytes(state, data.size());
}

// Each benchmark above for every implementation the build has, named after both.
const bool searches_registered = [] {
    using benchmark_function = void (*)(benchmark::State&, const start_code_search*);
    const std::pair<const char*, benchmark_function> benchmarks[] = {
        {"packet_end_search", packet_end_search},     {"scan_search", scan_search},
        {"forward_search", forward_search},           {"backward_search", backward_search},
        {"scan_without_prefix", scan_without_prefix},
    };
    for (const auto& [name, function] : benchmarks) {
        for (const start_code_search* search : built_searches()) {
            const std::string full_name = std::string(name) + "/" + search->name;
            benchmark::RegisterBenchmark(full_name.c_str(), function, search);
        }
    }
    return true;
}();

// The stream bytes served again and again, so that the reader never reaches an end.
class looping_source final : public byte_source {
   public:
    int64_t tell() override { return position_; }
    int64_t seek(int whence, int64_t offset) override {
        position_ = whence == seek_end ? INT64_MAX / 2 : offset;
        return position_;
    }
    int32_t read(uint8_t* destination, int32_t count) override {
        const bytes& data = stream_bytes();
        const auto n =
            static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(count), data.size()));
        std::memcpy(destination, data.data(), static_cast<size_t>(n));
        position_ += n;
        return n;
    }

   private:
    int64_t position_ = 0;
};

void read_bits(benchmark::State& state) {
    video_stream stream;
    stream.attach(std::make_unique<looping_source>());
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        uint32_t sum = 0;
        for (int i = 0; i < 4096; ++i) sum += stream.read_bits(n);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096 * n / 8);
}
BENCHMARK(read_bits)->Arg(1)->Arg(5)->Arg(8)->Arg(16)->Arg(32);

// The reader's walk from start code to start code, looking at each code as the list builder does.
void next_start_code(benchmark::State& state) {
    video_stream stream;
    stream.attach(std::make_unique<looping_source>());
    int64_t codes = 0;
    const int64_t start = stream.tell();
    for (auto _ : state) {
        if (!stream.next_start_code()) break;
        benchmark::DoNotOptimize(stream.show_bits(32));
        stream.skip_bits(32);
        ++codes;
    }
    state.SetBytesProcessed(stream.tell() - start);
    state.counters["codes"] = static_cast<double>(codes);
}
BENCHMARK(next_start_code);

}  // namespace
}  // namespace gopscan
