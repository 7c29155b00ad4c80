/*
 * Makes a handler that renders the home template into the layout.
 */
#include "cmd/server/home.hpp"

namespace veldrin::server {

http::Handler HomeHandler(std::shared_ptr<const handlers::TemplateRenderer> renderer) {
  // The renderer lives in the closure, so the handler must outlive its tasks.
  return [renderer](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.Path != "/") {
      http::PlainError(w, "404 page not found", 404);
      co_return;
    }
    renderer->RenderWhole(w, r, "layout",
                          {{"ContentTemplate", "content_home"}, {"Year", handlers::CurrentYear()}});
  };
}

}  // namespace veldrin::server
