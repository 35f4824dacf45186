// Reading one large server message: the connection reads each message on its own strand, so
// what a message costs there is time that audio frames wait.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol.hpp"

namespace {

using namespace tarvex;

std::string repeated(std::string_view head, std::string_view element, std::string_view tail, std::size_t size) {
    std::string text(head);
    while (text.size() < size) {
        text += element;
        text += ',';
    }
    text += element;
    text += tail;
    return text;
}

void read(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(ServerMessage::deserialize(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

constexpr std::size_t size = std::size_t{16} << 20;

void BM_Read16MiBProjects(benchmark::State& state) {
    read(state, repeated(R"({"t":"projects","projects":[)", R"({"id":"p1234567890","name":"A project of ours"})",
                         "]}", size));
}
BENCHMARK(BM_Read16MiBProjects)->Unit(benchmark::kMillisecond);

void BM_Read16MiBText(benchmark::State& state) {
    read(state, R"({"t":"error","message":")" + std::string(size, 'x') + "\"}");
}
BENCHMARK(BM_Read16MiBText)->Unit(benchmark::kMillisecond);

// Refused once it holds the most values a message may: what a hostile message costs at most.
void BM_Read16MiBFlatArray(benchmark::State& state) {
    read(state, repeated(R"({"t":"projects","projects":[)", "0", "]}", size));
}
BENCHMARK(BM_Read16MiBFlatArray)->Unit(benchmark::kMillisecond);

// Members that no kind reads are dropped as they are read.
void BM_Read16MiBIgnoredMember(benchmark::State& state) {
    read(state, repeated(R"({"t":"pong","pad":[)", "0", "]}", size));
}
BENCHMARK(BM_Read16MiBIgnoredMember)->Unit(benchmark::kMillisecond);

}  // namespace
