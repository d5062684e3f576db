// What the board noticed while the firmware ran: chip faults, accesses that
// reach no register, peripherals used with their clock off, bus rules the
// sensor saw broken, things the board does not model. Each report carries the
// program counter of the code that caused it and the symbol it lies in; a
// report that repeats from the same place is counted, not repeated.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kx::board {

enum class Category : uint8_t {
    Fault,       // the chip would fault here (delivered to the firmware as a fault exception)
    Nowhere,     // an access that reaches no register, or a write that takes no effect
    ClockOff,    // a peripheral used while its clock is off: writes ignored, reads 0
    Timing,      // the firmware broke a timing rule of the chip (flash wait states, ...)
    BusRule,     // the sensor saw its bus rules broken
    Fidelity,    // the firmware relied on something that works here but not on the chip
    Unmodelled,  // the board has no model for what the firmware did
    Stop,        // why the run ended early
};

const char* category_name(Category c);

struct Report {
    Category category = Category::Fault;
    std::string message;
    uint32_t pc = 0;
    std::string where;  // symbol of pc
    uint64_t first_ns = 0;
    uint64_t count = 0;
};

class Diagnostics {
public:
    void add(Category category, const std::string& message, uint32_t pc, std::string where,
             uint64_t t_ns);
    const std::vector<Report>& reports() const { return reports_; }
    size_t count(Category category) const;
    // Reports of a category whose message contains the text.
    std::vector<Report> find(Category category, const std::string& text = {}) const;
    // "[fault] 1.234567 ms pc 0x08000123 (main+0x12): message (x3)"
    static std::string format(const Report& r);

private:
    std::vector<Report> reports_;
    std::map<std::tuple<Category, std::string, uint32_t>, size_t> index_;
};

}  // namespace kx::board
