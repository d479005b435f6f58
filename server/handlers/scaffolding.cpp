// SCAFFOLDING: the routes whose handlers need agent assembly answer 501 until assembly
// exists. Replace each body here with its real handler (and delete this file when the
// last one is gone).

#include "handlers/handlers.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

namespace {
void notYet(ResponseWriter& w) { writeJSONError(w, 501, "not implemented yet"); }
}  // namespace

void agentHandler::getAgent(ResponseWriter& w, Request&, const std::string&) { notYet(w); }
void agentHandler::invoke(ResponseWriter& w, Request&, const std::string&) { notYet(w); }
void agentHandler::stream(ResponseWriter& w, Request&, const std::string&) { notYet(w); }
void agentHandler::getFlow(ResponseWriter& w, Request&, const std::string&) { notYet(w); }
void agentHandler::downloadFile(ResponseWriter& w, Request&) { notYet(w); }
void agentHandler::uploadFile(ResponseWriter& w, Request&) { notYet(w); }
void agentHandler::listFiles(ResponseWriter& w, Request&, const std::string&) { notYet(w); }
void agentHandler::readFile(ResponseWriter& w, Request&, const std::string&) { notYet(w); }
void agentHandler::patchBackend(ResponseWriter& w, Request&, const std::string&) { notYet(w); }
void agentHandler::patchHooks(ResponseWriter& w, Request&, const std::string&) { notYet(w); }

}  // namespace handlers
