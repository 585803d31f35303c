// Following a background job.
#include "jobs/jobs.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

// Clients poll this: each call passes the previous answer's next as since, starting at 0, until
// done is true.
Response handleJob(Server&, const Request& request) {
    auto status = jobs::Get(request.Param("id"), jobs::ParseSince(request.QueryValue("since")));
    if (!status) return writeError("no such job — it may have expired");
    return writeJSON(jobs::ToJson(*status));
}

}  // namespace tamberlode::webui
