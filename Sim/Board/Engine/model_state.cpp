#include "Engine/model_state.h"

#include <cstring>
#include <stdexcept>

namespace kx::board {
namespace {

// The bytes p[0..n) (n from 1 to 8) as one little-endian word, the rest
// zero. Built from loads of whole widths: bytes stored into a word on the
// stack and the word read back would stall the load behind the stores.
uint64_t word_of(const uint8_t* p, size_t n) {
    if (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    uint64_t w = 0;
    size_t at = 0;
    if (n >= 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        w = v;
        at = 4;
    }
    if (n - at >= 2) {
        uint16_t v;
        std::memcpy(&v, p + at, 2);
        w |= uint64_t{v} << (8 * at);
        at += 2;
    }
    if (n - at >= 1) w |= uint64_t{p[at]} << (8 * at);
    return w;
}

}  // namespace

ModelStates::ModelStates(std::vector<Peripheral*> models) : models_(std::move(models)) {
    for (const Peripheral* p : models_) {
        if (!p->state_declared()) {
            throw std::logic_error(p->name() +
                                   " has not declared its state (Peripheral::declare_state): the "
                                   "fast-forward cannot tell whether a call repeats (run with "
                                   "--no-fast-forward, or declare it)");
        }
        for (const StateField& f : p->state()) {
            using K = StateField::Kind;
            if (f.kind == K::Cycle || f.kind == K::Access || f.kind == K::Count) moving_.push_back(&f);
        }
    }
}

void ModelStates::capture(std::vector<uint64_t>& out, uint64_t cycle, uint64_t accesses) const {
    using K = StateField::Kind;
    for (const Peripheral* p : models_) {
        out.insert(out.end(), p->register_values().begin(), p->register_values().end());
        for (const StateField& f : p->state()) {
            switch (f.kind) {
                case K::Value:
                    for (size_t at = 0; at < f.size; at += 8) {
                        out.push_back(word_of(static_cast<const uint8_t*>(f.at) + at, f.size - at));
                    }
                    break;
                case K::Cycle: out.push_back(*f.live ? f.get(f.at) - cycle : 0); break;
                case K::Access: out.push_back(accesses - f.get(f.at)); break;
                case K::View: f.view(out); break;
                case K::Count:
                case K::Timed: break;
            }
        }
    }
}

void ModelStates::counts(std::vector<uint64_t>& out) const {
    out.clear();
    for (const StateField* f : moving_) {
        if (f->kind == StateField::Kind::Count) out.push_back(f->get(f->at));
    }
}

void ModelStates::replayed(uint64_t cycles, uint64_t accesses, const std::vector<uint64_t>& count_steps,
                           uint64_t times) {
    size_t i = 0;
    for (const StateField* f : moving_) {
        uint64_t step = 0;
        switch (f->kind) {
            case StateField::Kind::Cycle: step = cycles; break;
            case StateField::Kind::Access: step = accesses; break;
            default: step = count_steps.at(i++); break;
        }
        f->set(f->at, f->get(f->at) + times * step);
    }
}

}  // namespace kx::board
