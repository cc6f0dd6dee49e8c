// Rendering documents: one page (12 lines, a logo, the QR code) and ten pages
// (300 lines), in memory and as a file; the first-page preview against
// poppler's pdftoppm on the same file. Fonts are registered before timing.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/documents/documents.hpp"
#include "app/pdf/pdfdoc.hpp"
#include "app/pdf/qr.hpp"
#include "programs.hpp"


namespace {

namespace fs = std::filesystem;
using namespace temdix;

// The directory is made once, on the first call, and held in a function-local static; the process
// id in its name keeps two runs at once from sharing files. The logo is written there before any
// invoice points at it.
fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("temdix-pdf-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        // A 246-pixel logo.
        std::ofstream(d / "logo.png", std::ios::binary) << qr::png(qr::encode("Autoservis"), 6, 9);
        return d;
    }();
    return dir;
}

// Each of the `lines` items is 1.5 h at 45000, so each adds 67500 to the total. For 12 lines that
// gives a net of 810000, a VAT of 810000 * 21 / 100 = 170100, and a total of 980100.
Json invoice(int lines) {
    Json items = Json::array();
    std::int64_t total = 0;
    for (int i = 0; i < lines; ++i) {
        items.push_back({{"description", "Výměna oleje a filtrů, položka " + std::to_string(i)},
                         {"quantity", 1.5}, {"unit", "h"}, {"unit_price", 45000}, {"vat_rate", 21}});
        total += 67500;
    }
    // VAT is taken once over the whole net with integer division, which truncates. So the recap
    // holds a single rate row, at 21.
    const std::int64_t vat = total * 21 / 100;
    // The logo path calls scratch(), so the PNG exists by the time any render reads it.
    return Json{{"doc_type", "invoice"}, {"number", "F 2026/0148"},
                {"snapshot", {{"supplier", {{"company_name", "Autoservis Novák s.r.o."}, {"street", "Dlouhá 5"},
                                            {"zip", "602 00"}, {"city", "Brno"}, {"ico", "12345678"},
                                            {"dic", "CZ12345678"}, {"phone", "+420 777 123 456"},
                                            {"bank_account", "12-345/0100"}}},
                              {"customer", {{"name", "Jan Dvořák"}, {"street", "Krátká 1"}, {"city", "Brno"}}},
                              {"vehicle", {{"make", "Škoda"}, {"model", "Octavia"}, {"plate", "1B2 3456"}}},
                              {"vat_payer", true}}},
                {"issue_date", "2026-03-02"}, {"tax_date", "2026-03-02"}, {"due_date", "2026-03-16"},
                {"paid_date", nullptr}, {"payment_method", "prevod"}, {"currency", "CZK"}, {"rate", ""},
                {"billing_text", "Servisní prohlídku"}, {"mileage", 214800}, {"note", ""}, {"cancelled", false},
                {"logo_path", (scratch() / "logo.png").string()}, {"billing_label", "Fakturujeme Vám"},
                {"items", items},
                {"totals", {{"recap", {{{"rate", 21}, {"base", total}, {"vat", vat}}}}, {"net", total},
                            {"vat", vat}, {"total", total + vat}}}};
}

// The document is built and rendered once outside the loop, so the timed iterations repeat only
// the render into the same target path.
void render(benchmark::State& state, int lines) {
    const Json doc = invoice(lines);
    const fs::path target = scratch() / ("invoice-" + std::to_string(lines) + ".pdf");
    pdfdoc::render(doc, target);
    for (auto _ : state) pdfdoc::render(doc, target);
}
void BM_RenderOnePage(benchmark::State& state) { render(state, 12); }
void BM_RenderTenPages(benchmark::State& state) { render(state, 300); }
BENCHMARK(BM_RenderOnePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderTenPages)->Unit(benchmark::kMillisecond);

// One item whose description is a pasted base-64 blob without a blank, of
// 100,000 and 400,000 letters: broken between characters over as many lines
// and pages as it needs, in time that grows with its length.
void BM_RenderLongWord(benchmark::State& state) {
    // The 64 symbols are indexed by the generator below.
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string blob;
    // A linear congruential generator with a fixed seed of 1 gives the same blob on every run. The
    // 100,000-letter blob is the first part of the 400,000-letter one.
    unsigned seed = 1;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        seed = seed * 1103515245u + 12345u;
        // Bits from 16 upward, taken modulo 64, pick one symbol per step.
        blob += ALPHABET[(seed >> 16) % ALPHABET.size()];
    }
    Json doc = invoice(1);
    // The single item's description is swapped for the blob, so the totals stay those of one line.
    doc["items"][0]["description"] = blob;
    const fs::path target = scratch() / ("long-word-" + std::to_string(state.range(0)) + ".pdf");
    for (auto _ : state) pdfdoc::render(doc, target);
    // Read after the loop, the counter reports the page count of the last render.
    state.counters["pages"] = layout::last_page_count();
}
BENCHMARK(BM_RenderLongWord)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

// The same invoice laid out by reportlab (bench/pdf_twin.py), timed inside
// the script; compare with BM_RenderOnePage's CPU column.
void BM_RenderOnePageReportlabTwin(benchmark::State& state) {
    const fs::path out = scratch() / "twin.txt";
    for (auto _ : state) {
        // The script's output goes to twin.txt. The script is expected to write its own
        // milliseconds there as one number.
        if (!bench::run_pipeline({{"/usr/bin/python3", TEMDIX_BENCH_DIR "/pdf_twin.py",
                                   (scratch() / "logo.png").string(), "50"}},
                                 "/dev/null", out)) {
            // A failed run marks the benchmark skipped, and break ends the loop at once.
            state.SkipWithError("python3-reportlab is not installed (scripts/bench.sh installs it)");
            break;
        }
        std::ifstream in(out);
        // If the file is missing or holds no number, ms stays 0 and the iteration records zero
        // time.
        double ms = 0;
        in >> ms;
        // SetIterationTime takes seconds. With UseManualTime, this recorded value replaces the
        // wall time, which would include starting Python.
        state.SetIterationTime(ms / 1000);
    }
}
// A fixed three iterations, since each one starts a separate interpreter.
BENCHMARK(BM_RenderOnePageReportlabTwin)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_Preview900(benchmark::State& state) {
    const fs::path file = scratch() / "invoice-preview.pdf";
    // The PDF is rendered once, untimed; only the preview of that file is measured.
    pdfdoc::render(invoice(12), file);
    for (auto _ : state) benchmark::DoNotOptimize(documents::preview_png(file));
}
BENCHMARK(BM_Preview900)->Unit(benchmark::kMillisecond);

// The same preview by poppler's own tool, process start included.
void BM_Preview900Pdftoppm(benchmark::State& state) {
    const fs::path file = scratch() / "invoice-preview.pdf";
    pdfdoc::render(invoice(12), file);
    // Width is fixed at 900 and -1 keeps the aspect ratio. -singlefile writes just the first page
    // under the given prefix, with no page-number suffix.
    const std::vector<std::string> args{"pdftoppm", "-png", "-singlefile", "-scale-to-x", "900", "-scale-to-y",
                                        "-1", file.string(), (scratch() / "pdftoppm").string()};
    for (auto _ : state)
        if (!bench::run_program(args)) {
            state.SkipWithError("pdftoppm is not installed or failed");
            break;
        }
}
BENCHMARK(BM_Preview900Pdftoppm)->Unit(benchmark::kMillisecond);

}  // namespace
