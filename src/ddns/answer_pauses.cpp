#include "ddns/answer_pauses.h"

#include "core/log.h"
#include "core/service_config.h"

namespace qvhub::ddns {

std::vector<core::TimingField> AnswerPauses::Fields() {
    return {{"pauseAfterChange", &afterChange}, {"pauseAfterKey", &afterKey}};
}

const AnswerPauses& Pauses() {
    static const AnswerPauses pauses = [] {
        AnswerPauses p;
        const auto fields = p.Fields();
        for (const auto& skipped :
             core::ApplyTimingOverrides(*core::GetServiceConfig(), "ddnsTimings", fields))
            core::qvlog::Warning("conf/service.json {}", skipped);
        return p;
    }();
    return pauses;
}

}  // namespace qvhub::ddns
