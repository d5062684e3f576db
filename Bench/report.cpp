/*
 * Gathers labelled figures into titled sections and prints them as aligned plain-text tables. A
 * row goes into the section opened last, so call order is print order. Printing makes two passes
 * over a section: the first finds its column widths, the second pads to them. The JSON object is
 * filled by callers and plays no part in the printed table.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>

namespace kx::bench {

void Report::section(const std::string& title) { sections_.push_back(Section{title, {}}); }

Row& Report::add(std::string label, std::string value, std::string goal, Verdict verdict, std::string note) {
    if (sections_.empty()) section("Bench");
    sections_.back().rows.push_back(Row{std::move(label), std::move(value), std::move(goal), verdict,
                                        std::move(note)});
    // The reference points into a growing vector, so use it before the next row is added.
    return sections_.back().rows.back();
}

Row& Report::not_run(std::string label, std::string how) {
    return add(std::move(label), "not run", {}, Verdict::NotRun, std::move(how));
}

namespace {

const char* verdict_text(Verdict v) {
    switch (v) {
        case Verdict::None: return "";
        case Verdict::Met: return "met";
        case Verdict::NotMet: return "NOT MET";
        case Verdict::NotRun: return "";
    }
    return "";
}

}  // namespace

void Report::print(std::ostream& out) const {
    auto pad = [](const std::string& s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
    bool first = true;
    for (const Section& s : sections_) {
        if (!first) out << '\n';
        first = false;
        out << s.title << '\n' << std::string(s.title.size(), '-') << '\n';
        size_t wl = 0, wv = 0, wg = 0;
        for (const Row& r : s.rows) {
            wl = std::max(wl, r.label.size());
            wv = std::max(wv, r.value.size());
            wg = std::max(wg, r.goal.size());
        }
        for (const Row& r : s.rows) {
            std::string line = "  " + pad(r.label, wl) + "  " + pad(r.value, wv);
            // The extra 5 is the length of "goal ": a widest goal of 4 characters gives a column
            // of 9. Rows without a goal get blanks, so verdicts still line up.
            if (wg != 0) line += "  " + pad(r.goal.empty() ? "" : "goal " + r.goal, wg + 5);
            const std::string verdict = verdict_text(r.verdict);
            if (!verdict.empty()) line += "  " + verdict;
            if (!r.note.empty()) line += "  (" + r.note + ")";
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out << line << '\n';
        }
    }
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string bytes(uint64_t v) { return std::to_string(v) + " B"; }

}  // namespace kx::bench
