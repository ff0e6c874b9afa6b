// The document scanner on documents of the largest size discovery reads (256 KiB), a quarter of
// it and four times it, in the same run:
//   - BM_ScanReadme: a realistic README and changelog mix (headings, a support table, prose,
//     code fences, comments) repeated to size;
//   - BM_ScanNestedTables: a table body that repeats header and separator lines, the shape that
//     would make a naive scanner quadratic;
//   - BM_CleanBaseline: only the cleaning passes every scan makes (normalise, stripNoise,
//     stripInline), the floor the statement patterns add to.
// Linear scanning shows as a time ratio near 4 from one size to the next (the smallest size runs
// a little faster per byte, from the cache); the ratio of BM_ScanReadme to BM_CleanBaseline at
// one size is the cost of reading the statements.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/discover/scan.h"

namespace {

const char kReadmePart[] =
    "# my_module\n"
    "\n"
    "A module that adds **terrain** nodes. Requires Godot 4.2 or later.\n"
    "<!-- badges: Godot 4.0 -->\n"
    "\n"
    "## Compatibility\n"
    "\n"
    "| Version | Godot (module) | Godot (GDExtension) |\n"
    "|---------|:--------------:|---------------------|\n"
    "| 1.2     | 4.2+           | 4.3                 |\n"
    "| 1.1     | 4.1 - 4.2      | n/a                 |\n"
    "| 1.x     | 4.x            | 4.1, 4.2, 4.3       |\n"
    "\n"
    "```gdscript\n"
    "func _ready():\n"
    "    print(\"Godot 3.5\")\n"
    "```\n"
    "\n"
    "## [1.2.0] - 2024-05-01\n"
    "- Now requires Godot 4.2\n"
    "- Works with Godot 4.x, tested up to Godot 4.3\n"
    "\n"
    "    indented code, Godot 3.x only\n"
    "Supports Godot 4.1 \u2013 4.3 on every platform.\n";

std::string Repeat(const std::string& part, std::size_t size) {
  std::string out;
  while (out.size() < size) out += part;
  out.resize(size);
  return out;
}

std::string Readme(std::size_t size) { return Repeat(kReadmePart, size); }
std::string NestedTables(std::size_t size) {
  return Repeat("| Version | Godot |\n|--|--|\n| 1.2 | 4.2 |\n", size);
}

void BM_ScanReadme(benchmark::State& state) {
  const std::string doc = Readme(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cvn::discover::Scan(doc, "readme", "README.md at 1.2.0", "1.2.0"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_ScanNestedTables(benchmark::State& state) {
  const std::string doc = NestedTables(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cvn::discover::Scan(doc, "readme", "README.md at 1.2", "1.2"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_CleanBaseline(benchmark::State& state) {
  const std::string doc = Readme(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cvn::discover::stripInline(cvn::discover::stripNoise(cvn::discover::normalise(doc))));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ScanReadme)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanNestedTables)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanBaseline)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
