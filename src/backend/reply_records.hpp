#pragma once
// Records that backend replies carry as their `data`: a chat answer, a chat
// project and a topic, and the skill records. Each reads strictly (unknown
// keys skipped, a repeated key refused, required members checked) and writes
// compactly in declaration order with every member present, an absent one as
// null.
#include <optional>
#include <string>
#include <vector>

#include "records/conversation_records.hpp"
#include "util/json_record.hpp"
#include "util/json_value.hpp"

namespace qv::backend {

// The chat answer is the agent records' own.
using agents::ChatResponse;

struct Project {
    std::string id;
    std::string name;
    static const json::Record<Project>& json_record() {
        static const json::Record<Project> r("Project", {
                                                            json::field<&Project::id>("id"),
                                                            json::field<&Project::name>("name"),
                                                        });
        return r;
    }
};

struct Topic {
    std::string id;
    std::string name;
    static const json::Record<Topic>& json_record() {
        static const json::Record<Topic> r("Topic", {
                                                        json::field<&Topic::id>("id"),
                                                        json::field<&Topic::name>("name"),
                                                    });
        return r;
    }
};

// The members of a skill's summary, which its full record shares.
template <class R>
std::vector<json::Field<R>> skill_summary_fields() {
    return {
        json::field<&R::name>("name"),         json::field<&R::description>("description"),
        json::field<&R::version>("version"),   json::field<&R::source>("source"),
        json::field<&R::path>("path"),         json::field<&R::enabled>("enabled"),
        json::field<&R::eligible>("eligible"),
        // Any JSON value, null included, but the key must be there.
        json::field<&R::gate>("gate", json::Presence::Required),
    };
}

#define QV_SKILL_SUMMARY_MEMBERS            \
    std::string name;                       \
    std::optional<std::string> description; \
    std::optional<std::string> version;     \
    std::string source;                     \
    std::string path;                       \
    bool enabled = false;                   \
    bool eligible = false;                  \
    json::OptValue gate

// One skill of the skill list.
struct SkillSummary {
    QV_SKILL_SUMMARY_MEMBERS;
    static const json::Record<SkillSummary>& json_record() {
        static const json::Record<SkillSummary> r("SkillSummary",
                                                  skill_summary_fields<SkillSummary>());
        return r;
    }
};

// One skill in full: the summary's members, then its front matter and body.
struct SkillDetail {
    QV_SKILL_SUMMARY_MEMBERS;
    json::OptValue frontmatter;
    std::string body;
    static const json::Record<SkillDetail>& json_record() {
        static const json::Record<SkillDetail> r("SkillDetail", [] {
            auto fields = skill_summary_fields<SkillDetail>();
            fields.push_back(json::field<&SkillDetail::frontmatter>("frontmatter", json::Presence::Required));
            fields.push_back(json::field<&SkillDetail::body>("body"));
            return fields;
        }());
        return r;
    }
};

#undef QV_SKILL_SUMMARY_MEMBERS

// The answer of a skill query.
struct SkillRagQueryResult {
    json::OptValue skills;
    std::string xml;
    static const json::Record<SkillRagQueryResult>& json_record() {
        using R = SkillRagQueryResult;
        static const json::Record<R> r("SkillRagQueryResult", {
                                                                  json::field<&R::skills>("skills", json::Presence::Required),
                                                                  json::field<&R::xml>("xml"),
                                                              });
        return r;
    }
};

}  // namespace qv::backend
