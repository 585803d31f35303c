// The projects of the manifest: list, create, change, remove. Every change is
// saved by projects and then applied at once, the whole of it under mutateMu
// so project changes never overlap.
#include "common/text.hpp"
#include "projects/projects.hpp"
#include "reconcile/reconcile.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

namespace {

// Turns JSON requests into changes of the manifest's projects and answers with the saved project
// and the outcome of applying it. The handlers decode a body into a ProjectDTO and call
// createProject, updateProject or removeProject with syncLight as the apply step. Each of these
// locks mutateMu, loads the manifest, saves through projects and then runs the apply step, still
// under the lock. Errors up to the save come back as a failed Result, while the outcome of
// applying travels in the reply's "sync".
common::Json textsOrNull(const std::vector<std::string>& texts) {
    return texts.empty() ? common::Json(nullptr) : common::Json(texts);
}

// A text member of a request body: "" when absent or null.
common::Result<std::string> textMember(const common::Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    // A wrong type is refused and not converted: {"php": 8.4} fails with "decoding request: php
    // must be a string".
    if (!it->is_string()) return common::Fail(common::Errorf("decoding request: {} must be a string", key));
    return it->get<std::string>();
}

// An absent or null flag is false, so an update that leaves out wpRocket switches it off.
common::Result<bool> flagMember(const common::Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return false;
    if (!it->is_boolean()) return common::Fail(common::Errorf("decoding request: {} must be true or false", key));
    return it->get<bool>();
}

// The name travels beside the project because the manifest keys its projects by name.
struct ProjectDTO {
    std::string name;
    manifest::Project project;
};

// Checks types only; whether a host or a version is acceptable is left to projects. TRY returns at
// the first bad member, and keys not read here are ignored.
common::Result<ProjectDTO> decodeProject(const Request& request) {
    common::Json body = TRY(decodeRequest(request));
    // The lookups below need an object, so a body such as [] or "x" stops here.
    if (!body.is_object()) return common::Fail(common::Error("decoding request: the body must be an object"));
    ProjectDTO dto;
    manifest::Project& p = dto.project;
    dto.name = TRY(textMember(body, "name"));
    p.root = TRY(textMember(body, "root"));
    p.host = TRY(textMember(body, "host"));
    // Absent or null leaves the list empty. One entry that is not a string refuses the whole
    // request, and the aliases read so far go with the dto.
    if (auto it = body.find("aliases"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) return common::Fail(common::Error("decoding request: aliases must be a list of strings"));
        for (const auto& alias : *it) {
            if (!alias.is_string()) return common::Fail(common::Error("decoding request: aliases must be a list of strings"));
            p.aliases.push_back(alias.get<std::string>());
        }
    }
    p.php = TRY(textMember(body, "php"));
    p.node = TRY(textMember(body, "node"));
    p.python = TRY(textMember(body, "python"));
    p.preset = TRY(textMember(body, "preset"));
    p.db = TRY(textMember(body, "db"));
    p.rules.wp_rocket = TRY(flagMember(body, "wpRocket"));
    p.rules.imagify_webp = TRY(flagMember(body, "imagifyWebP"));
    p.rules.uploads_proxy = TRY(textMember(body, "uploadsProxy"));
    p.rules.uploads_proxy_user = TRY(textMember(body, "uploadsProxyUser"));
    p.rules.uploads_proxy_password = TRY(textMember(body, "uploadsProxyPassword"));
    return dto;
}

// Copies field by field, so a field missing here never reaches AddProject or UpdateProject, even
// if decodeProject reads it.
projects::Spec specOf(const manifest::Project& project) {
    projects::Spec spec;
    spec.root = project.root;
    spec.host = project.host;
    spec.aliases = project.aliases;
    spec.php = project.php;
    spec.node = project.node;
    spec.python = project.python;
    spec.preset = project.preset;
    spec.db = project.db;
    spec.rules = project.rules;
    return spec;
}

// Uses the flat keys that decodeProject reads, so an entry of the list can be edited and sent back
// as an update. Empty aliases go out as null, which decodeProject accepts.
common::Json dtoJson(const std::string& name, const manifest::Project& p) {
    common::Json out = common::Json::object();
    out["name"] = name;
    out["root"] = p.root;
    out["host"] = p.host;
    out["aliases"] = textsOrNull(p.aliases);
    out["php"] = p.php;
    out["node"] = p.node;
    out["python"] = p.python;
    out["preset"] = p.preset;
    out["db"] = p.db;
    out["wpRocket"] = p.rules.wp_rocket;
    out["imagifyWebP"] = p.rules.imagify_webp;
    out["uploadsProxy"] = p.rules.uploads_proxy;
    out["uploadsProxyUser"] = p.rules.uploads_proxy_user;
    out["uploadsProxyPassword"] = p.rules.uploads_proxy_password;
    return out;
}

// A change that was saved but failed to apply is still answered here and not through writeError;
// the caller has to look into "sync".
Response changeReply(const ProjectChange& change) {
    common::Json reply = common::Json::object();
    reply["project"] = ProjectRecordJson(change.project);
    reply["sync"] = ToJson(change.sync);
    return writeJSON(reply);
}

// Must match the start of the error text that projects gives. If the wording there changes,
// createProject passes that error on as it is, without saying that the project was saved.
constexpr std::string_view kRootFailure = "creating project root: ";

}  // namespace

// The record form: capitalised keys with the rules nested under "Rules", unlike the flat form of
// dtoJson. Change replies use this one and the project list the other, so a new field has to be
// added to both.
common::Json ProjectRecordJson(const manifest::Project& p) {
    common::Json rules = common::Json::object();
    rules["WPRocket"] = p.rules.wp_rocket;
    rules["ImagifyWebP"] = p.rules.imagify_webp;
    rules["UploadsProxy"] = p.rules.uploads_proxy;
    rules["UploadsProxyUser"] = p.rules.uploads_proxy_user;
    rules["UploadsProxyPassword"] = p.rules.uploads_proxy_password;
    common::Json out = common::Json::object();
    out["Root"] = p.root;
    out["Host"] = p.host;
    out["Aliases"] = textsOrNull(p.aliases);
    out["PHP"] = p.php;
    out["Node"] = p.node;
    out["Python"] = p.python;
    out["Preset"] = p.preset;
    out["DB"] = p.db;
    out["Rules"] = std::move(rules);
    return out;
}

// Has the shape of ApplyChange, so the handlers pass it as the apply step. runAction supplies the
// progress callback and turns the run into an actionResult.
actionResult syncLight(manifest::Manifest& manifest) {
    return runAction([&](const Progress& progress) { return reconcile::RunLight(manifest, true, progress); });
}

namespace {

// Runs apply on the saved manifest and reads the project back as saved.
ProjectChange applied(manifest::Manifest& loaded, const std::string& name, const ApplyChange& apply) {
    ProjectChange change;
    change.sync = apply(loaded);
    // Looked up after apply, which gets the manifest by mutable reference. If the name is not
    // there, change.project stays a default one.
    auto it = loaded.projects.find(name);
    if (it != loaded.projects.end()) change.project = it->second;
    return change;
}

}  // namespace

common::Result<ProjectChange> createProject(Server& server, const std::string& name, const ApplyChange& apply,
                                            const manifest::Project& project) {
    // Held until the function returns, so apply finishes before the next project change can load
    // the manifest.
    std::lock_guard lock(server.mutateMu);
    // Loaded after the lock is taken. A copy loaded earlier could miss a change just saved by
    // another request and overwrite it.
    manifest::Manifest loaded = TRY(server.loadManifest());
    if (auto added = projects::AddProject(loaded, name, specOf(project)); !added) {
        // The project is saved before its folder is made: say so, since a
        // second create of the same name would only answer "already exists".
        const std::string& message = added.error().Message();
        // For "creating project root: permission denied" and the name shop, the reply is: project
        // "shop" was saved, but creating its folder failed: permission denied. As with any other
        // error from AddProject, apply is not run.
        if (message.starts_with(kRootFailure)) {
            return common::Fail(common::Errorf("project {} was saved, but creating its folder failed: {}",
                                               common::Quote(name), message.substr(kRootFailure.size())));
        }
        return common::Fail(added.error());
    }
    return applied(loaded, name, apply);
}

common::Result<ProjectChange> updateProject(Server& server, const std::string& name, const EditProject& edit,
                                            const ApplyChange& apply) {
    std::lock_guard lock(server.mutateMu);
    manifest::Manifest loaded = TRY(server.loadManifest());
    auto current = loaded.projects.find(name);
    // An unknown name ends here, before edit is called, so edit can rely on getting an existing
    // project.
    if (current == loaded.projects.end()) return common::Fail(common::Errorf("project {} not found", common::Quote(name)));
    // edit receives the current project and returns the complete new one, which lets a caller
    // change one field and keep the rest. If it fails, nothing has been saved.
    manifest::Project edited = TRY(edit(current->second));
    TRY(projects::UpdateProject(loaded, name, specOf(edited)));
    return applied(loaded, name, apply);
}

common::Result<actionResult> removeProject(Server& server, const std::string& name, const PrecheckRemoval& precheck,
                                           const ApplyChange& apply) {
    std::lock_guard lock(server.mutateMu);
    manifest::Manifest loaded = TRY(server.loadManifest());
    // An empty precheck is skipped. Otherwise it sees the manifest the removal will use, under the
    // same lock, so what it found still holds when RemoveProject runs; its error stops the
    // removal.
    if (precheck) TRY(precheck(loaded));
    TRY(projects::RemoveProject(loaded, name));
    return apply(loaded);
}

Response handleListProjects(Server& server, const Request&) {
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    // Becomes an array with the first project, so a manifest without projects is answered with
    // null and not [].
    common::Json list = nullptr;
    for (const auto& name : loaded->SortedNames()) {
        if (list.is_null()) list = common::Json::array();
        list.push_back(dtoJson(name, loaded->projects.at(name)));
    }
    return writeJSON(list);
}

Response handleCreateProject(Server& server, const Request& request) {
    auto dto = decodeProject(request);
    if (!dto) return writeError(dto.error());
    // Only create needs this check, since an update takes the name from the path.
    if (dto->name.empty()) return writeError("project name is required");
    auto change = createProject(server, dto->name, syncLight, dto->project);
    if (!change) return writeError(change.error());
    return changeReply(*change);
}

// Replaces the project as a whole: the lambda ignores the current one, so a member left out of the
// body is passed on as "", false or an empty list instead of keeping its old value.
Response handleUpdateProject(Server& server, const Request& request) {
    auto dto = decodeProject(request);
    if (!dto) return writeError(dto.error());
    // Every field comes from the body; its name is ignored, so a project
    // cannot be renamed here.
    auto change = updateProject(
        server, request.Param("name"),
        [&](const manifest::Project&) -> common::Result<manifest::Project> { return dto->project; }, syncLight);
    if (!change) return writeError(change.error());
    return changeReply(*change);
}

// Passes {} as the precheck, so nothing but RemoveProject itself can refuse the removal. The reply
// has no project, and "ok" speaks of the removal while "sync" holds the outcome of applying it.
Response handleDeleteProject(Server& server, const Request& request) {
    auto removed = removeProject(server, request.Param("name"), {}, syncLight);
    if (!removed) return writeError(removed.error());
    common::Json reply = common::Json::object();
    reply["ok"] = true;
    reply["sync"] = ToJson(*removed);
    return writeJSON(reply);
}

}  // namespace tamberlode::webui
