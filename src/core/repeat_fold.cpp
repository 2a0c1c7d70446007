#include "core/repeat_fold.h"

namespace qvhub::core {

RepeatFold::Verdict RepeatFold::Admit(std::string_view source) {
    std::lock_guard lock(repeatFoldMutex_);
    Verdict v;
    const auto now = clock_.Steady();
    if (!started_ || now - windowStart_ >= limits_.window) {
        started_ = true;
        windowStart_ = now;
        v.folded = folded_;
        v.foldedSources = foldedSources_;
        seen_.clear();
        written_ = 0;
        folded_ = 0;
        foldedSources_ = 0;
        othersFolded_ = false;
    }
    auto it = seen_.find(std::string(source));
    if (it == seen_.end() && seen_.size() < limits_.sources)
        it = seen_.emplace(std::string(source), Seen{}).first;
    const bool known = it != seen_.end();
    if (written_ < limits_.total && (!known || it->second.written < limits_.perSource)) {
        ++written_;
        if (known) ++it->second.written;
        v.write = true;
        return v;
    }
    ++folded_;
    bool& mark = known ? it->second.folded : othersFolded_;
    if (!mark) {
        mark = true;
        ++foldedSources_;
    }
    return v;
}

}  // namespace qvhub::core
