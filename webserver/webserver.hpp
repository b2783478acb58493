// The HTTP server layer shared by the gateways: server, router, middleware, static files, answers.
#pragma once

#include "webserver/answers.hpp"
#include "webserver/body.hpp"
#include "webserver/context.hpp"
#include "webserver/middleware.hpp"
#include "webserver/router.hpp"
#include "webserver/server.hpp"
#include "webserver/static_files.hpp"
