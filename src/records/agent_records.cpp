/*
 * Maps the agent roster's structs to their JSON keys, one table per struct. Each json_record
 * builds its table on the first call and returns the same object from then on, so the reference
 * stays valid while the program runs. The order of a table's lines is part of the format, because
 * the array form is read by position.
 */
#include "records/agent_records.hpp"

#include "util/json_record.hpp"

namespace qv::records {
namespace {
using json::Emit;
using json::field;
using json::Presence;
// Leaves a field out of the written object when it has no value. Only AgentRecord's table uses it.
constexpr Emit kSkipAbsent = Emit::UnlessAbsent;
}  // namespace

// The skip setting is on the members that can be absent; id, name, model, persona and createdAt
// are plain strings and do not have it. Positions differ between the tables here: persona is sixth
// in this one, fourth in CreateAgentRequest and fifth in UpdateAgentRequest, so an array made for
// one type does not fit another.
const json::Record<AgentRecord>& AgentRecord::json_record() {
    using R = AgentRecord;
    static const json::Record<R> r(
        "AgentRecord",
        {
            field<&R::id>("id"),
            field<&R::name>("name"),
            field<&R::title>("title", Presence::Auto, kSkipAbsent),
            field<&R::model>("model"),
            field<&R::provider>("provider", Presence::Auto, kSkipAbsent),
            field<&R::persona>("persona"),
            field<&R::role>("role", Presence::Auto, kSkipAbsent),
            field<&R::allowedTools>("allowedTools", Presence::Auto, kSkipAbsent),
            field<&R::avatarUrl>("avatarUrl", Presence::Auto, kSkipAbsent),
            field<&R::gender>("gender", Presence::Auto, kSkipAbsent),
            field<&R::voice>("voice", Presence::Auto, kSkipAbsent),
            field<&R::preset>("preset", Presence::Auto, kSkipAbsent),
            field<&R::referenceFiles>("referenceFiles", Presence::Auto, kSkipAbsent),
            field<&R::heygenAvatarId>("heygenAvatarId", Presence::Auto, kSkipAbsent),
            field<&R::heygenAvatarVariants>("heygenAvatarVariants", Presence::Auto, kSkipAbsent),
            field<&R::heygenVoiceId>("heygenVoiceId", Presence::Auto, kSkipAbsent),
            field<&R::createdAt>("createdAt"),
        });
    return r;
}

// Name, model and persona are plain members, while the others are optional and can stay unset.
// There is no id or createdAt, so a new agent's request has no place for either. A new field added
// between two others would shift the position of those after it in the array form.
const json::Record<CreateAgentRequest>& CreateAgentRequest::json_record() {
    using R = CreateAgentRequest;
    static const json::Record<R> r("CreateAgentRequest",
                                   {
                                       field<&R::name>("name"),
                                       field<&R::title>("title"),
                                       field<&R::model>("model"),
                                       field<&R::persona>("persona"),
                                       field<&R::role>("role"),
                                       field<&R::provider>("provider"),
                                       field<&R::allowedTools>("allowedTools"),
                                       field<&R::avatarUrl>("avatarUrl"),
                                       field<&R::gender>("gender"),
                                       field<&R::voice>("voice"),
                                       field<&R::preset>("preset"),
                                   });
    return r;
}

// Only id is a plain member. The others can be unset, which keeps a field that was not given apart
// from one given as empty, such as no title against the title "". Role and preset have no line
// here, although CreateAgentRequest has both, so this record cannot carry a change to them.
const json::Record<UpdateAgentRequest>& UpdateAgentRequest::json_record() {
    using R = UpdateAgentRequest;
    static const json::Record<R> r("UpdateAgentRequest",
                                   {
                                       field<&R::id>("id"),
                                       field<&R::name>("name"),
                                       field<&R::title>("title"),
                                       field<&R::model>("model"),
                                       field<&R::persona>("persona"),
                                       field<&R::provider>("provider"),
                                       field<&R::allowedTools>("allowedTools"),
                                       field<&R::avatarUrl>("avatarUrl"),
                                       field<&R::gender>("gender"),
                                       field<&R::voice>("voice"),
                                       field<&R::referenceFiles>("referenceFiles"),
                                       field<&R::heygenAvatarVariants>("heygenAvatarVariants"),
                                   });
    return r;
}

// All four values are strings, the timestamp included, unlike the integer timestamp of an
// AgentStep.
const json::Record<DispatchHistoryEntry>& DispatchHistoryEntry::json_record() {
    using R = DispatchHistoryEntry;
    static const json::Record<R> r("DispatchHistoryEntry", {
                                                               field<&R::id>("id"),
                                                               field<&R::task>("task"),
                                                               field<&R::result>("result"),
                                                               field<&R::timestamp>("timestamp"),
                                                           });
    return r;
}

// The size is an unsigned 64-bit number between two strings, so the array form runs like ["a.pdf",
// 2048, "..."], with the modified text last.
const json::Record<ReferenceFileInfo>& ReferenceFileInfo::json_record() {
    using R = ReferenceFileInfo;
    static const json::Record<R> r("ReferenceFileInfo", {
                                                            field<&R::filename>("filename"),
                                                            field<&R::size>("size"),
                                                            field<&R::modified>("modified"),
                                                        });
    return r;
}

}  // namespace qv::records
