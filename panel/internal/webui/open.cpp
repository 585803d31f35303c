// POST /api/open: folders, terminals and the local tools' pages, handed to
// the desktop by the openers.
#include "opener/opener.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

Response handleOpen(Server& server, const Request& request) {
    auto path = server.manifestPath();
    if (!path) return writeError(path.error());
    // The trust cache is asked for every target (the first use may run the check).
    bool trusted = server.caIsTrusted();
    auto outcome = opener::OpenTarget({*path, request.QueryValue("target"), request.QueryValue("name"), trusted});
    if (!outcome) return writeError(outcome.error());
    actionResult result;
    if (!outcome->opened) result.error = outcome->opened.error().Message();
    return writeAction(result);
}

}  // namespace tamberlode::webui
