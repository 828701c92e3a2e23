// The frame data path against raw ChaCha20-Poly1305 on the same buffers, in
// the same run. Prints, per payload size, the throughput of each path as a
// ratio of the raw cipher's, and the heap allocations per packet.
//
// Sizes are frame payloads: a 1400-byte packet, and the largest sealed
// payload a frame carries (32768 bytes on the wire, 32752 of plaintext).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "glint1/aead.h"
#include "glint1/client_session.h"

namespace {

std::atomic<uint64_t> gAllocs{0};

}  // namespace

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using base::Bytes;
using base::ByteView;

const Bytes kKey(32, 0x42);

size_t PlainLen(int64_t wireSize) { return wireSize == 1400 ? 1400 : static_cast<size_t>(wireSize) - 16; }

// A memory sink that keeps its storage: it models the socket without
// allocating, so the allocations counted are the data path's own.
class Sink final : public base::Writer {
 public:
  Sink() { buf_.reserve(1 << 16); }
  base::Status Write(ByteView d) override {
    if (buf_.size() + d.size() > buf_.capacity()) buf_.clear();
    buf_.insert(buf_.end(), d.begin(), d.end());
    return {};
  }

 private:
  Bytes buf_;
};

void nonceFor(uint64_t n, uint8_t nonce[12]) {
  std::memset(nonce, 0, 12);
  for (int i = 7; i >= 0; --i, n >>= 8) nonce[i] = static_cast<uint8_t>(n);
}

void BM_RawSeal(benchmark::State& state) {
  const size_t n = PlainLen(state.range(0));
  Bytes pt(n, 0xA5), out(n + 16);
  EVP_CIPHER_CTX* ctx = glint1::aead::NewCtx(kKey.data(), true);
  uint64_t seq = 0;
  uint8_t nonce[12];
  for (auto _ : state) {
    nonceFor(seq++, nonce);
    benchmark::DoNotOptimize(glint1::aead::Seal(ctx, nonce, {}, pt, out.data()));
  }
  glint1::aead::FreeCtx(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_SealAndWriteFrame(benchmark::State& state) {
  const size_t n = PlainLen(state.range(0));
  Bytes pt(n, 0xA5), sealBuf;
  sealBuf.reserve(n + 16);
  glint1::ClientSession s(std::move(*glint1::Session::NewSession(kKey)), {});
  Sink sink;
  const uint64_t allocsBefore = gAllocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.WriteFrameSealTo(sink, glint1::TypeData, 1, pt, &sealBuf));
  }
  state.counters["allocs/pkt"] =
      static_cast<double>(gAllocs.load() - allocsBefore) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Frames sealed in counter order for the read benchmarks.
struct Sealed {
  Bytes wire;                 // whole frames, back to back
  std::vector<Bytes> payloads;  // the sealed payloads alone
};
const Sealed& SealedFrames(size_t n) {
  static std::map<size_t, Sealed> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Sealed s;
  glint1::ClientSession tx(std::move(*glint1::Session::NewSession(kKey)), {});
  base::MemWriter w;
  const int count = n > 4096 ? 256 : 2048;
  for (int i = 0; i < count; ++i) {
    Bytes pt(n, static_cast<uint8_t>(i));
    const size_t before = w.out.size();
    (void)tx.WriteFrame(w, glint1::TypeData, 1, pt);
    s.payloads.emplace_back(w.out.begin() + static_cast<long>(before + 9), w.out.end());
  }
  s.wire = std::move(w.out);
  return cache.emplace(n, std::move(s)).first->second;
}

void BM_RawOpen(benchmark::State& state) {
  const size_t n = PlainLen(state.range(0));
  const Sealed& frames = SealedFrames(n);
  Bytes out(n);
  EVP_CIPHER_CTX* ctx = glint1::aead::NewCtx(kKey.data(), false);
  uint64_t seq = 0;
  uint8_t nonce[12];
  for (auto _ : state) {
    const size_t i = seq % frames.payloads.size();
    const Bytes& ct = frames.payloads[i];
    nonceFor(i, nonce);
    ++seq;
    benchmark::DoNotOptimize(glint1::aead::Open(ctx, nonce, {}, ByteView(ct).first(n), ct.data() + n, out.data()));
  }
  glint1::aead::FreeCtx(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_ReadAndOpenFrame(benchmark::State& state) {
  const size_t n = PlainLen(state.range(0));
  const Sealed& frames = SealedFrames(n);
  auto rx = std::make_unique<glint1::ClientSession>(std::move(*glint1::Session::NewSession(kKey)), Bytes{});
  auto r = std::make_unique<base::MemReader>(frames.wire);
  uint64_t allocs = 0, frameCount = 0;
  for (auto _ : state) {
    if (r->remaining() == 0) {
      // Start the recorded stream again with a fresh receiver (counter 0).
      state.PauseTiming();
      rx = std::make_unique<glint1::ClientSession>(std::move(*glint1::Session::NewSession(kKey)), Bytes{});
      r = std::make_unique<base::MemReader>(frames.wire);
      state.ResumeTiming();
    }
    const uint64_t before = gAllocs.load(std::memory_order_relaxed);
    auto f = rx->ReadFrame(*r);
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
    ++frameCount;
    if (!f) state.SkipWithError(f.error().message().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.counters["allocs/pkt"] = static_cast<double>(allocs) / static_cast<double>(frameCount);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_RawSeal)->Arg(1400)->Arg(32768);
BENCHMARK(BM_SealAndWriteFrame)->Arg(1400)->Arg(32768);
BENCHMARK(BM_RawOpen)->Arg(1400)->Arg(32768);
BENCHMARK(BM_ReadAndOpenFrame)->Arg(1400)->Arg(32768);

// Collects each run's CPU time per iteration (steadier than wall time on a
// shared machine) so the ratios can be printed last.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nthroughput as a ratio of raw ChaCha20-Poly1305 (1.00 = as fast as the bare cipher):\n");
  for (const char* size : {"1400", "32768"}) {
    const auto get = [&](const std::string& name) {
      auto it = rep.ns.find(name + "/" + size);
      return it == rep.ns.end() ? 0.0 : it->second;
    };
    const double rs = get("BM_RawSeal"), ws = get("BM_SealAndWriteFrame");
    const double ro = get("BM_RawOpen"), rf = get("BM_ReadAndOpenFrame");
    if (rs > 0 && ws > 0) std::printf("  seal+write %5s: %.2f\n", size, rs / ws);
    if (ro > 0 && rf > 0) std::printf("  read+open  %5s: %.2f\n", size, ro / rf);
  }
  benchmark::Shutdown();
  return 0;
}
