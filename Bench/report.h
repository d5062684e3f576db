// The bench's table and its JSON twin. Every figure is printed next to its
// goal, with a verdict where there is one; a figure never fails the run.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kx::bench {

enum class Verdict : unsigned char { None, Met, NotMet, NotRun };

struct Row {
    std::string label;
    std::string value;
    std::string goal;
    Verdict verdict = Verdict::None;
    std::string note;
};

class Report {
public:
    void section(const std::string& title);
    Row& add(std::string label, std::string value, std::string goal = {},
             Verdict verdict = Verdict::None, std::string note = {});
    // A figure that was not measured: says why and how to get it.
    Row& not_run(std::string label, std::string how);

    // Flat figures at the top level, others under an object ("reliability").
    nlohmann::json& json() { return json_; }

    void print(std::ostream& out) const;

private:
    struct Section {
        std::string title;
        std::vector<Row> rows;
    };
    std::vector<Section> sections_;
    nlohmann::json json_ = nlohmann::json::object();
};

// "met" when value <= goal.
inline Verdict at_most(double value, double goal) { return value <= goal ? Verdict::Met : Verdict::NotMet; }
inline Verdict at_least(double value, double goal) { return value >= goal ? Verdict::Met : Verdict::NotMet; }

// Number formatting for the table.
std::string fixed(double v, int decimals);
std::string bytes(uint64_t v);

}  // namespace kx::bench
