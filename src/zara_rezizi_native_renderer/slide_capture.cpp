#include "zara_rezizi_native_renderer/slide_capture.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

#include "app/app.hpp"
#include "platform/app_shell.hpp"
#include "platform/folder_files.hpp"
#include "platform/thread.hpp"
#include "util/base64.hpp"
#include "util/json_reader.hpp"

namespace qv::zara_rezizi_native_renderer {
namespace fs = std::filesystem;
using nlohmann::json;

const std::string_view PAGE_INSPECTION_SCRIPT =
    "(()=>({count:1,width:Math.ceil(document.documentElement.scrollWidth),height:Math.ceil("
    "document."
    "documentElement.scrollHeight),fontsReady:document.fonts.status==='loaded',imagesReady:Array."
    "from("
    "document.images).every(image=>image.complete)}))()";

const std::string_view DECK_INSPECTION_SCRIPT =
    "(()=>{const "
    "all=Array.from(document.querySelectorAll('.slide,[data-screen-label],.deck-slide,.ppt-slide'))"
    ".filter(el=>!el.closest('.mini-slide,.overview,.notes-overlay,.thumb'));if(!all.length)return "
    "{count:0};"
    "const old=document.getElementById('od-dravik-export');if(old)old.remove();const "
    "style=document."
    "createElement('style');style.id='od-dravik-export';style.textContent='html,body{margin:0!"
    "important;"
    "padding:0!important;overflow:hidden!important;background:transparent!important}[data-od-deck-"
    "controls],"
    ".progress-bar,.notes-overlay,aside.notes,.speaker-notes,.deck-nav,.deck-hint,.deck-counter,"
    "body>.controls,"
    "body>.counter,body>.notes-button,body>.notes-panel,body>.progress{display:none!important}';"
    "document.head."
    "appendChild(style);all.forEach((el,i)=>el.dataset.odExportIndex=String(i));return "
    "{count:all.length,"
    "fontsReady:document.fonts.status==='loaded',imagesReady:Array.from(document.images).every("
    "image=>image."
    "complete)}})()";

std::string show_slide_script(std::uint64_t slide, std::uint32_t width, std::uint32_t height) {
    const std::string n = std::to_string(slide);
    return "(()=>{const "
           "all=Array.from(document.querySelectorAll('[data-od-export-index]'));all.forEach((el,i)="
           ">"
           "el.style.setProperty('display',i===" +
           n + "?'block':'none','important'));const el=all[" + n +
           "];if(!el)return "
           "false;el.style.setProperty('position','absolute','important');el.style.setProperty("
           "'inset','0 auto auto 0','important');el.style.setProperty('width','" +
           std::to_string(width) + "px','important');el.style.setProperty('height','" +
           std::to_string(height) + "px','important');return true})()";
}

std::string stitch_layout_script(std::uint32_t width, std::uint32_t height) {
    return "(()=>{const "
           "all=Array.from(document.querySelectorAll('[data-od-export-index]'));all.forEach(el=>{"
           "el."
           "style.setProperty('display','block','important');el.style.setProperty('position','"
           "relative','"
           "important');el.style.setProperty('inset','auto','important');el.style.setProperty('"
           "width','" +
           std::to_string(width) + "px','important');el.style.setProperty('height','" +
           std::to_string(height) + "px','important')});return true})()";
}

namespace {

std::atomic<std::uint64_t> next_screenshot_id{1};

// Main thread only.
std::map<std::uint64_t, FileDone>& screenshot_continuations() {
    static std::map<std::uint64_t, FileDone> map;
    return map;
}

std::optional<std::uint64_t> unsigned_of(const json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

bool flag_of(const json& value, const char* key) {
    if (!value.is_object()) return false;
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

int side_of(const json& params, const char* key) {
    const json* clip = params.contains("clip") ? &params["clip"] : &params;
    if (!clip->is_object() || !clip->contains(key) || !(*clip)[key].is_number_integer()) return 0;
    const auto v = (*clip)[key].get<std::int64_t>();
    return v < 1 || v > std::numeric_limits<int>::max() ? 0 : static_cast<int>(v);
}

// A step that runs after the outcome went out (watchdog, time-out) stops.
bool gone(const std::shared_ptr<RenderJob>& job) {
    return job->slot->finished();
}

void render_next_slide(std::shared_ptr<RenderJob> job, std::shared_ptr<const json> inspection,
                       std::shared_ptr<const std::vector<std::uint64_t>> slides, std::size_t k);

void write_screenshot_file(std::string data, fs::path path, std::uint64_t id,
                           std::shared_ptr<RenderJob> job) {
    Result<fs::path> outcome = [&]() -> Result<fs::path> {
        auto bytes = util::base64_decode_checked(data);
        if (!bytes) return err("Invalid WebView2 screenshot data: " + bytes.error());
        if (bytes->empty()) return err("WebView2 screenshot was empty");
        Result<void> written = err("the render job has ended");
        const bool open = job->slot->while_open([&] {
            written = platform::write_file_in_dir_no_follow(path.parent_path(),
                                                            path.filename().string(), *bytes);
        });
        if (!open) return err("the render job has ended");
        if (!written) return err("Could not write native render: " + written.error());
        return path;
    }();
    app::App* app = job->app;
    app->shell().post_main([id, outcome = std::move(outcome)]() mutable {
        auto& map = screenshot_continuations();
        auto it = map.find(id);
        if (it == map.end()) return;
        FileDone done = std::move(it->second);
        map.erase(it);
        done(std::move(outcome));
    });
}

void capture_into(const std::shared_ptr<RenderJob>& job, std::uint32_t width, std::uint32_t height,
                  const fs::path& path, FileDone done) {
    json params = {
        {"format", job->extension()},
        {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}},
        {"captureBeyondViewport", true},
        {"fromSurface", true}};
    auto failed =
        call_devtools_method(job, "Page.captureScreenshot", params,
                             [job, path, done = std::move(done)](Result<json> reply) mutable {
                                 if (gone(job)) return;
                                 if (!reply) {
                                     finish_render_job(job, err(reply.error()));
                                     return;
                                 }
                                 store_screenshot_data(job, *reply, path, std::move(done));
                             });
    if (failed) finish_render_job(job, err(*failed));
}

void capture_slide_screenshot(std::shared_ptr<RenderJob> job,
                              std::shared_ptr<const json> inspection,
                              std::shared_ptr<const std::vector<std::uint64_t>> slides,
                              std::size_t k) {
    std::uint32_t width = job->width, height = job->height;
    if (job->page_mode()) {
        const auto side = [&](const char* key, std::uint32_t job_side) {
            const std::uint64_t page = unsigned_of(*inspection, key).value_or(job_side);
            return static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::max<std::uint64_t>(page, job_side), MAX_CAPTURE_SIDE));
        };
        width = side("width", job->width);
        height = side("height", job->height);
    }
    auto path = ensure_inside_output_dir(
        job->outputDir, "slide-" + std::to_string((*slides)[k]) + "." + job->extension());
    if (!path) {
        finish_render_job(job, err(path.error()));
        return;
    }
    capture_into(job, width, height, *path, [job, inspection, slides, k](Result<fs::path> written) {
        if (gone(job)) return;
        if (!written) {
            finish_render_job(job, err(written.error()));
            return;
        }
        {
            std::lock_guard lock(job->files_mu);
            job->slide_files.push_back(*written);
        }
        render_next_slide(job, inspection, slides, k + 1);
    });
}

void render_next_slide(std::shared_ptr<RenderJob> job, std::shared_ptr<const json> inspection,
                       std::shared_ptr<const std::vector<std::uint64_t>> slides, std::size_t k) {
    if (k == slides->size()) {
        std::vector<fs::path> files;
        {
            std::lock_guard lock(job->files_mu);
            files = job->slide_files;
        }
        finish_render_job(job, RenderResult{job->page_mode() ? "page" : "deck", std::move(files),
                                            job->width, job->height});
        return;
    }
    if (job->page_mode()) {
        capture_slide_screenshot(job, inspection, slides, k);
        return;
    }
    auto failed =
        execute_page_script(job, show_slide_script((*slides)[k], job->width, job->height),
                            [job, inspection, slides, k](Result<json> shown) {
                                if (gone(job)) return;
                                if (!shown) {
                                    finish_render_job(job, err(shown.error()));
                                    return;
                                }
                                if (shown->is_boolean() && !shown->get<bool>()) {
                                    finish_render_job(job, err("slide index is out of range"));
                                    return;
                                }
                                capture_slide_screenshot(job, inspection, slides, k);
                            });
    if (failed) finish_render_job(job, err(*failed));
}

void capture_stitched_deck(std::shared_ptr<RenderJob> job, std::uint32_t stitched_height) {
    auto failed = execute_page_script(
        job, stitch_layout_script(job->width, job->height),
        [job, stitched_height](Result<json> laid_out) {
            if (gone(job)) return;
            if (!laid_out) {
                finish_render_job(job, err(laid_out.error()));
                return;
            }
            auto path =
                ensure_inside_output_dir(job->outputDir, "slides-stitched." + job->extension());
            if (!path) {
                finish_render_job(job, err(path.error()));
                return;
            }
            capture_into(job, job->width, stitched_height, *path,
                         [job, stitched_height](Result<fs::path> written) {
                             if (gone(job)) return;
                             if (!written) {
                                 finish_render_job(job, err(written.error()));
                                 return;
                             }
                             finish_render_job(
                                 job,
                                 RenderResult{"deck", {*written}, job->width, stitched_height});
                         });
        });
    if (failed) finish_render_job(job, err(*failed));
}

void inspect_slide_dom(std::shared_ptr<RenderJob> job, Result<json> answer) {
    if (gone(job)) return;
    if (!answer) {
        finish_render_job(job, err(answer.error()));
        return;
    }
    auto inspection = std::make_shared<const json>(std::move(*answer));
    const std::uint64_t count = unsigned_of(*inspection, "count").value_or(0);
    say("DOM inspection count=" + std::to_string(count) +
        " fontsReady=" + (flag_of(*inspection, "fontsReady") ? "true" : "false") +
        " imagesReady=" + (flag_of(*inspection, "imagesReady") ? "true" : "false"));
    if (count == 0) {
        say("DOM inspection payload: " + inspection->dump());
        finish_render_job(job, err("no slide surfaces found"));
        return;
    }
    auto slides = std::make_shared<std::vector<std::uint64_t>>();
    if (job->index) {
        if (*job->index >= count) {
            finish_render_job(job, err("slide index is out of range"));
            return;
        }
        slides->push_back(*job->index);
    } else {
        for (std::uint64_t i = 0; i < count; ++i) slides->push_back(i);
    }
    if (!job->page_mode() && job->stitch.value_or(false) && !job->index) {
        // A taller capture would cut the last slides off without a word.
        if (count > MAX_CAPTURE_SIDE / job->height) {
            finish_render_job(job, err("stitched deck is taller than 8192 pixels"));
            return;
        }
        const auto stitched = static_cast<std::uint32_t>(count * job->height);
        auto failed = call_devtools_method(job, "Emulation.setDeviceMetricsOverride",
                                           {{"width", job->width},
                                            {"height", stitched},
                                            {"deviceScaleFactor", 1},
                                            {"mobile", false}},
                                           [job, stitched](Result<json> done) {
                                               if (gone(job)) return;
                                               if (!done) {
                                                   finish_render_job(job, err(done.error()));
                                                   return;
                                               }
                                               capture_stitched_deck(job, stitched);
                                           });
        if (failed) finish_render_job(job, err(*failed));
        return;
    }
    render_next_slide(job, inspection, slides, 0);
}

}  // namespace

std::optional<std::string> call_devtools_method(const std::shared_ptr<RenderJob>& job,
                                                std::string_view method, const json& params,
                                                JsonDone done) {
    auto& shell = job->app->shell();
    auto completed = [done = std::move(done)](Result<json> value) {
        if (!value) {
            done(err("WebView2 DevTools call failed: " + value.error()));
            return;
        }
        done(std::move(value));
    };
    Result<void> started;
    if (method == "Emulation.setDeviceMetricsOverride") {
        started =
            shell.resize_render_window(job->label, side_of(params, "width"),
                                       side_of(params, "height"), [completed](Result<void> r) {
                                           if (!r) return completed(err(r.error()));
                                           completed(json::object());
                                       });
    } else if (method == "Page.captureScreenshot") {
        const auto encoding = params.value("format", std::string("png")) == "jpeg"
                                  ? platform::ImageEncoding::Jpeg
                                  : platform::ImageEncoding::Png;
        started = shell.capture_render_window(
            job->label, encoding, side_of(params, "width"), side_of(params, "height"),
            [completed](Result<std::string> bytes) {
                if (!bytes) return completed(err(bytes.error()));
                completed(json{{"data", util::base64_encode(*bytes)}});
            });
    } else {
        started = err("unsupported method " + std::string(method));
    }
    if (!started) return "Could not start WebView2 DevTools call: " + started.error();
    return std::nullopt;
}

std::optional<std::string> execute_page_script(const std::shared_ptr<RenderJob>& job,
                                               const std::string& script, JsonDone done) {
    auto started = job->app->shell().eval_render_window(
        job->label, script, [done = std::move(done)](Result<std::string> text) {
            if (!text) {
                done(err("WebView2 script failed: " + text.error()));
                return;
            }
            auto value = qv::json::parse_json(*text);
            if (!value) {
                done(err(value.error()));
                return;
            }
            done(std::move(*value));
        });
    if (!started) return "Could not start WebView2 script: " + started.error();
    return std::nullopt;
}

void apply_device_metrics(std::shared_ptr<RenderJob> job) {
    auto failed = call_devtools_method(
        job, "Emulation.setDeviceMetricsOverride",
        {{"width", job->width},
         {"height", job->height},
         {"deviceScaleFactor", 1},
         {"mobile", false}},
        [job](Result<json> done) {
            if (gone(job)) return;
            if (!done) {
                finish_render_job(job, err(done.error()));
                return;
            }
            auto failed = execute_page_script(
                job,
                std::string(job->page_mode() ? PAGE_INSPECTION_SCRIPT : DECK_INSPECTION_SCRIPT),
                [job](Result<json> answer) { inspect_slide_dom(job, std::move(answer)); });
            if (failed) finish_render_job(job, err(*failed));
        });
    if (failed) finish_render_job(job, err(*failed));
}

void store_screenshot_data(const std::shared_ptr<RenderJob>& job, const json& reply, fs::path path,
                           FileDone done) {
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_string()) {
        done(err("WebView2 screenshot returned no data"));
        return;
    }
    std::string data = reply["data"].get<std::string>();
    const std::uint64_t id = next_screenshot_id.fetch_add(1);
    screenshot_continuations()[id] = std::move(done);
    const bool started = platform::start_detached_thread(
        [data = std::move(data), path = std::move(path), id, job]() mutable {
            write_screenshot_file(std::move(data), std::move(path), id, std::move(job));
        });
    if (!started) {
        FileDone parked = std::move(screenshot_continuations()[id]);
        screenshot_continuations().erase(id);
        parked(err("Could not write native render: no writer thread"));
    }
}

}  // namespace qv::zara_rezizi_native_renderer
