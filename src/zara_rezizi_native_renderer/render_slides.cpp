#include "zara_rezizi_native_renderer/render_slides.hpp"

namespace qv::zara_rezizi_native_renderer {

Result<RenderResult> render_slides(app::App* /*app*/, std::string_view request_id,
                                   const RenderInput& input) {
    QV_TRY(validate_render_input(input));
    QV_TRY_ASSIGN(auto canonical, prepare_output_dir(input.outputDir));
    QV_TRY_ASSIGN(auto staged, stage_render_page(canonical, request_id, input));
    remove_staged_page(staged.path);
    return err("Could not create native renderer window: no off-screen renderer window in this build");
}

}  // namespace qv::zara_rezizi_native_renderer
