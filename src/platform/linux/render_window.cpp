/*
 * Shows web pages in off-screen WebKitGTK windows, each known by a label, so a caller can run
 * scripts in them, resize them and take pictures. create() builds a view on its own web context,
 * holds it to the document in its spec and starts the load. eval(), resize() and capture() hand a
 * heap-allocated call record to WebKit and return; the answer comes later through done, from the
 * GTK main loop. A call refused up front returns an error and leaves done uncalled. close()
 * unlists the window, cancels pending work and destroys the widgets, while pending records keep
 * the RenderView alive.
 */
#include "platform/linux/render_window.hpp"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>
#include <utility>

namespace qv::platform::linux_shell {

// One window. Async calls hold a reference, so a window closed while a call
// is under way lives until that call's answer (the cancelled error) is given.
struct RenderView {
    RenderWindowSpec spec;
    // GTK itself holds top-level windows, so this is a plain pointer: close() destroys it and the
    // destructor leaves it alone.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    // Shared by the window's evaluations and snapshots, so one cancel in close() ends them all. It
    // is not reset afterwards.
    GCancellable* cancel = nullptr;
    // Set once by close(). It covers the gaps in which no WebKit call is pending to be cancelled,
    // such as the wait between two size polls.
    bool closed = false;

    // Runs when the last holder lets go, which is either the map entry or a call record that
    // outlived close().
    ~RenderView() {
        if (cancel) g_object_unref(cancel);
        if (view) g_object_unref(view);
        if (context) g_object_unref(context);
    }
};

namespace {

constexpr std::string_view kClosed = "the render window was closed";

// The page is outside input: as if sent with its own header, this policy
// lets it load nothing but inline code and styles and data: and blob:
// resources, so no request leaves the view, to this computer, the local
// network or anywhere else. A policy the page adds can only narrow it.
constexpr const char* kRenderPolicy =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' data: blob:; "
    "style-src 'unsafe-inline' data: blob:; img-src data: blob:; font-src data: blob:; "
    "media-src data: blob:; connect-src data: blob:; worker-src data: blob:; form-action 'none'";
// Link hints that open connections or look names up outside the policy.
constexpr std::string_view kHintFeatures[] = {"LinkPreconnect", "LinkDNSPrefetch"};

// Switches off each listed feature that this WebKit knows. An identifier it does not have matches
// nothing and is passed over.
void turn_off_link_hints(WebKitSettings* settings) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        const char* id = webkit_feature_get_identifier(feature);
        // The null test must come first, because comparing a string_view with a null pointer is
        // undefined.
        for (const auto hint : kHintFeatures)
            if (id && hint == id) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(all);
}

// The 300th wrong answer ends a resize, so 299 pauses of 16 ms, about 4.8 seconds plus the time of
// the scripts, pass before it is given up.
constexpr int kResizePollMs = 16;
constexpr int kResizePolls = 300;

// Takes ownership of the error and frees it, so callers must test its domain and code before
// calling this.
std::string error_text(GError* error) {
    std::string s = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return s;
}

std::string_view without_fragment(std::string_view url) {
    const auto hash = url.find('#');
    return hash == std::string_view::npos ? url : url.substr(0, hash);
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* v = static_cast<RenderView*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
            const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            // The page stays the staged file: no other document, in the
            // view or in a frame.
            if (uri && without_fragment(uri) == without_fragment(v->spec.url))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            if (!webkit_response_policy_decision_is_mime_type_supported(
                    WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);  // would be a download
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

// A null answer means no new view is made when a page asks for one, for example through
// window.open.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Connected to the context rather than the view and given no data, so it does not depend on a
// RenderView being alive.
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<RenderView*>(data);
    if (!v->spec.on_load || v->closed) return;
    // The redirected and committed stages are dropped; the callback's flag is false for a start
    // and true for a finish.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    v->spec.on_load(uri ? uri : "", event == WEBKIT_LOAD_FINISHED);
}

// Keeps the view and its cancellable alive while the script runs, even if the window is closed
// meanwhile.
struct EvalCall {
    std::shared_ptr<RenderView> view;
    JsonTextDone done;
};

// Runs once for each start_eval(), also after a cancel. The unique_ptr takes the record back, so
// every path out frees it.
void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        // Read before error_text() frees the error. A cancel comes from close(), so the caller is
        // told that the window was closed instead of GIO's own wording.
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        std::string text = error_text(error);
        call->done(err(cancelled ? std::string(kClosed) : text));
        return;
    }
    gchar* json = jsc_value_to_json(value, 0);
    // When there is no JSON text for the value, the answer is the JSON word null, so done still
    // receives something that parses.
    std::string out = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    call->done(std::move(out));
}

void start_eval(const std::shared_ptr<RenderView>& v, const std::string& script, JsonTextDone done) {
    // From here the pending operation owns the record; eval_finished() gets the pointer back and
    // deletes it.
    auto* call = new EvalCall{v, std::move(done)};
    webkit_web_view_evaluate_javascript(v->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, v->cancel, &eval_finished, call);
}

struct ResizeCall {
    std::shared_ptr<RenderView> view;
    int width = 0, height = 0, polls = 0;
    DoneVoid done;
};

void poll_size(std::unique_ptr<ResizeCall> call);

// Each timer fires once. The record's ownership passes to poll_size(), so letting the timer repeat
// would use a freed pointer.
gboolean poll_again(gpointer data) {
    poll_size(std::unique_ptr<ResizeCall>(static_cast<ResizeCall*>(data)));
    return G_SOURCE_REMOVE;
}

// The new size is there once the page itself reports it.
void poll_size(std::unique_ptr<ResizeCall> call) {
    // The window may have been closed during the timer's pause, when there was no script to
    // cancel.
    if (call->view->closed) {
        call->done(err(std::string(kClosed)));
        return;
    }
    // A separate reference, because the record that holds the view is moved into the callback
    // within the same call.
    auto v = call->view;
    start_eval(v, "[window.innerWidth,window.innerHeight]",
               [call = std::shared_ptr<ResizeCall>(std::move(call))](Result<std::string> answer) mutable {
                   if (!answer) {
                       call->done(err(answer.error()));
                       return;
                   }
                   // Must match the compact JSON of the script's array exactly: 800 by 600 gives
                   // "[800,600]", without spaces.
                   const std::string want =
                       "[" + std::to_string(call->width) + "," + std::to_string(call->height) + "]";
                   if (*answer == want) {
                       call->done({});
                       return;
                   }
                   if (++call->polls >= kResizePolls) {
                       call->done(err("the view did not take the size " + std::to_string(call->width) + "x" +
                                      std::to_string(call->height) + " (it is " + *answer + ")"));
                       return;
                   }
                   // The callback's record is shared and cannot be released to the timer, so a
                   // fresh one carries on with the poll count so far and takes over done.
                   auto* next = new ResizeCall{call->view, call->width, call->height, call->polls,
                                               std::move(call->done)};
                   g_timeout_add(kResizePollMs, &poll_again, next);
               });
}

struct CaptureCall {
    std::shared_ptr<RenderView> view;
    ImageEncoding encoding = ImageEncoding::Png;
    int width = 0, height = 0;
    ImageBytesDone done;
};

// Cairo delivers the PNG in pieces, in order; closure is the string that collects them.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Cuts the top left width by height pixels out of a picture of the whole document. A document 400
// pixels high captured at 600 leaves the lowest 200 rows as background.
Result<std::string> encode_clip(cairo_surface_t* snapshot, ImageEncoding encoding, int width, int height) {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Cairo reports failure through the surface's status, not a null pointer, and even a failed
    // surface is given back with destroy.
    if (cairo_surface_status(out) != CAIRO_STATUS_SUCCESS) {
        std::string text = cairo_status_to_string(cairo_surface_status(out));
        cairo_surface_destroy(out);
        return err("Could not make the capture image: " + text);
    }
    cairo_t* cr = cairo_create(out);
    // What lies beyond the document: transparent in a PNG, white in a JPEG.
    if (encoding == ImageEncoding::Jpeg) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
    }
    // Drawn at 0,0 without scaling, so anything past the right or lower edge of the clip is cut
    // off.
    cairo_set_source_surface(cr, snapshot, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(out);
    std::string bytes;
    if (encoding == ImageEncoding::Png) {
        const cairo_status_t st = cairo_surface_write_to_png_stream(out, &append_bytes, &bytes);
        cairo_surface_destroy(out);
        if (st != CAIRO_STATUS_SUCCESS) return err(std::string("Could not encode PNG: ") + cairo_status_to_string(st));
        return bytes;
    }
    // The pixel buffer is a copy, so the surface can go before the JPEG is encoded.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(out, 0, 0, width, height);
    cairo_surface_destroy(out);
    if (!pixbuf) return err("Could not encode JPEG: no pixel buffer");
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const gboolean ok =
        gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error, "quality", "92", nullptr);
    g_object_unref(pixbuf);
    if (!ok) return err("Could not encode JPEG: " + error_text(error));
    // The encoder allocated buffer; its bytes are copied out before g_free releases it.
    bytes.assign(buffer, size);
    g_free(buffer);
    return bytes;
}

// The counterpart of eval_finished() for pictures: it takes the record back, maps a cancel to the
// closed message and passes on the encoder's result, good or bad.
void snapshot_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CaptureCall> call(static_cast<CaptureCall*>(data));
    GError* error = nullptr;
    cairo_surface_t* snapshot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!snapshot) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        std::string text = error_text(error);
        call->done(err(cancelled ? std::string(kClosed) : "snapshot failed: " + text));
        return;
    }
    auto bytes = encode_clip(snapshot, call->encoding, call->width, call->height);
    cairo_surface_destroy(snapshot);
    call->done(std::move(bytes));
}

}  // namespace

RenderWindows::RenderWindows() = default;
// The signal handlers hold bare RenderView pointers, so they have to be disconnected by close()
// before the map drops its references.
RenderWindows::~RenderWindows() { close_all(); }

RenderView* RenderWindows::find(const std::string& label) const {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.get();
}

// Both checks come before anything is built, so a refusal leaves nothing to undo. Success means
// that loading has begun; its progress is reported through the spec's on_load.
Result<void> RenderWindows::create(const RenderWindowSpec& spec) {
    if (views_.count(spec.label)) return err("a render window labelled " + spec.label + " exists already");
    if (spec.width < 1 || spec.height < 1) return err("a render window needs a size of at least 1x1");
    auto v = std::make_shared<RenderView>();
    v->spec = spec;
    v->cancel = g_cancellable_new();
    v->context = webkit_web_context_new_ephemeral();
    g_signal_connect(v->context, "download-started", G_CALLBACK(&on_download), nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    turn_off_link_hints(settings);
    // Painted in software, so snapshots work on any display.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The context and the content policy can be given only at construction, hence g_object_new
    // with properties instead of a plain constructor.
    v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", v->context,
                                           "settings", settings, "default-content-security-policy",
                                           kRenderPolicy, nullptr));
    g_object_unref(settings);
    // A new widget has a floating reference. Sinking it makes it ours, so the view outlasts the
    // window that contains it until ~RenderView lets go.
    g_object_ref_sink(v->view);
    g_signal_connect(v->view, "decide-policy", G_CALLBACK(&on_decide_policy), v.get());
    g_signal_connect(v->view, "create", G_CALLBACK(&on_create), v.get());
    g_signal_connect(v->view, "load-changed", G_CALLBACK(&on_load), v.get());
    v->window = gtk_offscreen_window_new();
    gtk_window_set_title(GTK_WINDOW(v->window), spec.title.c_str());
    gtk_widget_set_size_request(GTK_WIDGET(v->view), spec.width, spec.height);
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->view));
    gtk_widget_show_all(v->window);
    // Listed before the load starts, so an on_load callback that looks the label up finds it.
    views_.emplace(spec.label, v);
    webkit_web_view_load_uri(v->view, spec.url.c_str());
    return {};
}

bool RenderWindows::has(const std::string& label) const { return views_.count(label) != 0; }

Result<void> RenderWindows::eval(const std::string& label, const std::string& script, JsonTextDone done) {
    auto it = views_.find(label);
    if (it == views_.end()) return err("render window not found: " + label);
    start_eval(it->second, script, std::move(done));
    return {};
}

// GTK applies the size later, so done is held back until the page reports the wanted size, the
// polls run out, a script fails or the window closes.
Result<void> RenderWindows::resize(const std::string& label, int width, int height, DoneVoid done) {
    auto it = views_.find(label);
    if (it == views_.end()) return err("render window not found: " + label);
    if (width < 1 || height < 1) return err("a render window needs a size of at least 1x1");
    RenderView* v = it->second.get();
    gtk_widget_set_size_request(GTK_WIDGET(v->view), width, height);
    gtk_window_resize(GTK_WINDOW(v->window), width, height);
    gtk_widget_queue_resize(GTK_WIDGET(v->view));
    poll_size(std::unique_ptr<ResizeCall>(new ResizeCall{it->second, width, height, 0, std::move(done)}));
    return {};
}

Result<void> RenderWindows::capture(const std::string& label, ImageEncoding encoding, int width, int height,
                                    ImageBytesDone done) {
    auto it = views_.find(label);
    if (it == views_.end()) return err("render window not found: " + label);
    if (width < 1 || height < 1) return err("a capture needs a size of at least 1x1");
    auto* call = new CaptureCall{it->second, encoding, width, height, std::move(done)};
    // Takes the whole document and not just the visible part; encode_clip() then cuts it to the
    // requested size.
    webkit_web_view_get_snapshot(it->second->view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, it->second->cancel, &snapshot_finished, call);
    return {};
}

// Extracting the entry frees the label at once, while node keeps the RenderView alive to the end
// of this method.
Result<void> RenderWindows::close(const std::string& label) {
    auto node = views_.extract(label);
    if (node.empty()) return err("render window not found: " + label);
    RenderView* v = node.mapped().get();
    // Flag, cancel and disconnect come before the teardown, so that ending the process and
    // destroying the widgets cannot call back into the handlers.
    v->closed = true;
    g_cancellable_cancel(v->cancel);
    g_signal_handlers_disconnect_by_data(v->view, v);
    // The view's web process is its own (an ephemeral context per view), and
    // a page that loops for ever would never let it end by itself.
    webkit_web_view_terminate_web_process(v->view);
    gtk_widget_destroy(v->window);
    return {};
}

void RenderWindows::close_all() {
    while (!views_.empty()) (void)close(views_.begin()->first);
}

}  // namespace qv::platform::linux_shell
