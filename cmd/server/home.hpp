// The home page at "/": the welcome page for "/" itself and the plain error
// reply 404 "404 page not found" for every other path that reaches it (the
// catch-all route takes every path no other route takes).
#pragma once

#include <memory>

#include "internal/handlers/common.hpp"
#include "lib/http/handler.hpp"

namespace veldrin::server {

http::Handler HomeHandler(std::shared_ptr<const handlers::TemplateRenderer> renderer);

}  // namespace veldrin::server
