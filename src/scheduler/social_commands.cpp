// The page's social posts, their connections, and the community posts and
// announcements. The bundle keeps the posts and does all the sending; each
// command forwards one operation and reads the reply itself.
#include <vector>

#include "app/command.hpp"
#include "backend/forward.hpp"

namespace qv::scheduler::social {
namespace {

using backend::ForwardRow;
using backend::opt_text;
using backend::Route;
using backend::Shape;
using backend::staged;
using backend::text;

const std::vector<ForwardRow>& social_rows() {
    static const std::vector<ForwardRow> kRows = {
        // Posts: a filter the page leaves out is the empty object. Nothing is
        // staged, however long.
        {"social_posts_list", "social-posts-list", {opt_text("filterJson", "{}")}, Route::Direct},
        {"social_posts_counts", "social-posts-counts", {opt_text("filterJson", "{}")}, Route::Direct},
        {"social_posts_save", "social-posts-save", {text("rowJson")}, Route::Direct},
        {"social_posts_compose", "social-posts-compose", {text("requestJson")}, Route::Direct},
        {"social_posts_delete", "social-posts-delete", {text("id")}, Route::Direct, Shape::TrueOnly},
        {"social_posts_cancel", "social-posts-cancel", {text("id")}, Route::Direct, Shape::TrueOnly},
        {"social_posts_send_now", "social-posts-send-now", {text("id")}, Route::Direct, Shape::TrueOnly},
        {"social_connections", "social-connections", {}, Route::Direct},
        // Community posts and announcements.
        {"community_post_connections", "community-post-connections", {}, Route::Direct},
        {"community_post_run_now", "community-post-run-now",
         {text("configJson"), opt_text("languageCode"), opt_text("jobId")}, Route::Direct},
        {.command = "community_announcement_send",
         .operation = "community-announcement-send",
         .args = {staged(text("payloadJson"))},
         .route = Route::Direct,
         .unknown = "Community announcement failed."},
        {.command = "community_announcement_destinations",
         .operation = "community-announcement-destinations",
         .args = {opt_text("businessId")},
         .route = Route::Direct,
         .unknown = "Could not resolve announcement destinations."},
    };
    return kRows;
}

}  // namespace

void register_commands(router::CommandTable& t) { backend::register_rows(t, social_rows()); }

}  // namespace qv::scheduler::social
