// Throughput of the buffer compression and the base64 coder on text-like data.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/qvbase64.h"
#include "core/qvcompression.h"

namespace {

// Measures throughput of the compressor and the base64 coder in both directions. Each benchmark
// builds its input with textLike before the timed loop, sized by the registered argument, and
// counts plain bytes rather than packed or encoded ones, so both directions compare directly. The
// compressor works in place, so its loops refill the buffer on each pass; the coder hands back a
// buffer that the caller must release with QVFree.
std::vector<char> textLike(size_t n) {
  static const char* words[] = {"warehouse ", "export ", "history ", "table ", "row ",    "status ", "agent ",
                                "the ",       "of ",     "\n",       "1997 ",  "SAMPLE ", "QVX_",    "; "};
  // The fixed seed gives identical text on each run, so figures and ratio stay comparable between
  // builds.
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % (sizeof words / sizeof *words)];
    if (rng() % 5 == 0) s += std::to_string(rng() % 100000);
  }
  // The last word or number can overshoot n; the cut gives exactly the size asked for.
  s.resize(n);
  return std::vector<char>(s.begin(), s.end());
}

void BM_Compress(benchmark::State& state) {
  const std::vector<char> data = textLike(static_cast<size_t>(state.range(0)));
  std::vector<char> buf;
  QVCompression cx;
  uint32_t clen = 0;
  for (auto _ : state) {
    // compressBuffer overwrites its input, so without this copy the second pass would compress
    // packed data. The copy is part of the measured time.
    buf = data;
    int rc = cx.compressBuffer(buf.data(), static_cast<uint32_t>(buf.size()), &clen);
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // Packed size over original size, from the last pass: 0.25 means a quarter, so lower is better.
  state.counters["ratio"] = static_cast<double>(clen) / static_cast<double>(data.size());
}
BENCHMARK(BM_Compress)->Arg(64 << 10)->Arg(1 << 20);

void BM_Expand(benchmark::State& state) {
  std::vector<char> packed = textLike(static_cast<size_t>(state.range(0)));
  QVCompression cx;
  uint32_t clen = 0;
  if (cx.compressBuffer(packed.data(), static_cast<uint32_t>(packed.size()), &clen) != 0) {
    state.SkipWithError("not compressible");
    return;
  }
  std::vector<char> buf(packed.size());
  for (auto _ : state) {
    // Expansion overwrites the packed bytes, so the clen bytes are restored first. buf keeps the
    // original size, the room the expanded data needs.
    std::copy(packed.begin(), packed.begin() + clen, buf.begin());
    int rc = cx.decompressBuffer(buf.data(), static_cast<uint32_t>(buf.size()), clen);
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Expand)->Arg(64 << 10)->Arg(1 << 20);

void BM_Base64Encode(benchmark::State& state) {
  const std::vector<char> data = textLike(static_cast<size_t>(state.range(0)));
  QVBase64 coder;
  for (auto _ : state) {
    char* out = nullptr;
    uint32_t len = 0;
    coder.encode(data.data(), static_cast<uint32_t>(data.size()), &out, &len);
    QVFree(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
  const std::vector<char> data = textLike(static_cast<size_t>(state.range(0)));
  QVBase64 coder;
  char* text = nullptr;
  uint32_t textLength = 0;
  coder.encode(data.data(), static_cast<uint32_t>(data.size()), &text, &textLength);
  for (auto _ : state) {
    char* out = nullptr;
    uint32_t len = 0;
    coder.decode(text, textLength, &out, &len);
    QVFree(out);
  }
  QVFree(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
