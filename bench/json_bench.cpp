// Reading one large server message: how long a message the size of the reader's limit keeps the
// thread that reads it busy.
#include <benchmark/benchmark.h>

#include <string>

#include "big_message.hpp"
#include "protocol.hpp"

namespace {

using namespace tarvex;
using testing::repeated;

void read(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(ServerMessage::deserialize(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Read16MiBProjects(benchmark::State& state) {
    read(state, repeated(R"({"t":"projects","projects":[)", R"({"id":"p1234567890","name":"A project of ours"})",
                         "]}"));
}
BENCHMARK(BM_Read16MiBProjects)->Unit(benchmark::kMillisecond);

void BM_Read16MiBText(benchmark::State& state) {
    read(state, R"({"t":"error","message":")" + std::string(testing::largest_message, 'x') + "\"}");
}
BENCHMARK(BM_Read16MiBText)->Unit(benchmark::kMillisecond);

// Refused once it holds the most values a message may: what a hostile message costs at most.
void BM_Read16MiBFlatArray(benchmark::State& state) {
    read(state, repeated(R"({"t":"projects","projects":[)", "0", "]}"));
}
BENCHMARK(BM_Read16MiBFlatArray)->Unit(benchmark::kMillisecond);

// Members that no kind reads are dropped as they are read.
void BM_Read16MiBIgnoredMember(benchmark::State& state) {
    read(state, repeated(R"({"t":"pong","pad":[)", "0", "]}"));
}
BENCHMARK(BM_Read16MiBIgnoredMember)->Unit(benchmark::kMillisecond);

}  // namespace
