/*
 * Collects reports and folds repeats into a count, so an event that recurs at one place takes one
 * entry. add() finds the entry through index_, which maps a key to a position in reports_; the two
 * must grow together, and removing or reordering reports would break the stored positions.
 */
#include "Engine/diagnostics.h"

#include <cstdio>

namespace kx::board {

const char* category_name(Category c) {
    switch (c) {
        case Category::Fault: return "fault";
        case Category::Nowhere: return "nowhere";
        case Category::ClockOff: return "clock-off";
        case Category::Timing: return "timing";
        case Category::BusRule: return "bus-rule";
        case Category::Fidelity: return "fidelity";
        case Category::Unmodelled: return "unmodelled";
        case Category::Stop: return "stop";
    }
    return "?";
}

void Diagnostics::add(Category category, const std::string& message, uint32_t pc,
                      std::string where, uint64_t t_ns) {
    // The place and time are not in the key: a repeat keeps those of its first occurrence.
    auto key = std::make_tuple(category, message, pc);
    auto it = index_.find(key);
    if (it != index_.end()) {
        ++reports_[it->second].count;
        return;
    }
    // The size before the push is the new report's position, so this comes first.
    index_.emplace(std::move(key), reports_.size());
    reports_.push_back(Report{category, message, pc, std::move(where), t_ns, 1});
}

size_t Diagnostics::count(Category category) const {
    size_t n = 0;
    for (const Report& r : reports_) n += r.category == category;
    return n;
}

std::vector<Report> Diagnostics::find(Category category, const std::string& text) const {
    std::vector<Report> out;
    for (const Report& r : reports_) {
        // Case-sensitive substring match; an empty text matches the whole category.
        if (r.category == category && r.message.find(text) != std::string::npos) out.push_back(r);
    }
    return out;
}

std::string Diagnostics::format(const Report& r) {
    char head[96];
    (void)std::snprintf(head, sizeof head, "[%s] %.6f ms pc 0x%08x", category_name(r.category),
                  static_cast<double>(r.first_ns) / 1e6, r.pc);
    // Nanoseconds print as milliseconds: 1500000 gives 1.500000 ms.
    std::string s = head;
    if (!r.where.empty()) s += " (" + r.where + ")";
    s += ": " + r.message;
    if (r.count > 1) s += " (x" + std::to_string(r.count) + ")";
    return s;
}

}  // namespace kx::board
