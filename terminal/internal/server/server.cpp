/*
 * Turns launch requests, tasks and saved sessions into tabs waiting to be opened, and reports
 * configuration state as JSON. Every pane's launch is stored in a registry under a fresh id, while
 * the tab that refers to that id goes into a pending list; TakePending drains the list and Claim
 * then redeems each id once. One mutex guards the registry, counter and pending list, another the
 * settings and profiles, and no function here holds both. Readers work from a snapshot, so a
 * configuration change cannot alter data they are using.
 */
#include "server/server.hpp"

#include <algorithm>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "elevate/elevate.hpp"
#include "envutil/envutil.hpp"

namespace quilloven::server {

using common::Json;

// Profiles start as an empty list, not a null pointer, so Title, Elevated and State can
// dereference a snapshot taken before the first SetConfig.
Server::Server()
    : tickets_(std::make_unique<elevate::TicketBook>()),
      profiles_(std::make_shared<const std::vector<config::Profile>>()) {}

Server::~Server() { Shutdown(); }

void Server::SetConfig(config::Settings settings, std::vector<config::Profile> profiles) {
    // Allocated before locking to keep the exclusive section short. The published list is const
    // and replaced whole, so older snapshots keep their own list alive.
    auto published = std::make_shared<const std::vector<config::Profile>>(std::move(profiles));
    std::unique_lock lock(cfg_mu_);
    settings_ = std::move(settings);
    profiles_ = std::move(published);
}

// Copies both values under one shared lock, so settings and profiles always come from the same
// SetConfig call.
Snapshot Server::TakeSnapshot() const {
    std::shared_lock lock(cfg_mu_);
    return {settings_, profiles_};
}

// ---- registry and queue ----

std::string Server::Register(const Launch& launch) {
    std::lock_guard lock(mu_);
    // The counter only goes up, so an id is not reused after Claim erases its entry.
    std::string id = std::to_string(++next_id_);
    specs_[id] = launch;
    return id;
}

// Must be called without mu_ held, since Register and Enqueue each lock it. Registering first
// means the id can already be claimed when the tab becomes visible.
std::string Server::Queue(const Launch& launch) {
    std::string id = Register(launch);
    std::string title = Title(launch);
    PendingTab tab;
    tab.title = title;
    tab.fixed = !launch.title.empty();
    tab.root.id = id;
    tab.root.title = title;
    Enqueue({std::move(tab)});
    return id;
}

void Server::Enqueue(std::vector<PendingTab> tabs) {
    std::lock_guard lock(mu_);
    for (auto& tab : tabs) pending_.push_back(std::move(tab));
}

std::vector<PendingTab> Server::TakePending() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, {});
}

// Moves the launch out and erases it, so a second claim of the same id, like an unknown id, yields
// nullopt.
std::optional<Launch> Server::Claim(const std::string& id) {
    std::lock_guard lock(mu_);
    auto found = specs_.find(id);
    if (found == specs_.end()) return std::nullopt;
    Launch launch = std::move(found->second);
    specs_.erase(found);
    return launch;
}

std::string Server::Title(const Launch& launch) const {
    if (!launch.title.empty()) return launch.title;
    Snapshot snapshot = TakeSnapshot();
    auto profile = config::Find(*snapshot.profiles, launch.profile, snapshot.settings.default_profile);
    return profile ? profile->name : "shell";
}

// The launch can switch elevation on but not off: a false flag still defers to the profile.
bool Server::Elevated(const Launch& launch) const {
    if (launch.elevated) return true;
    Snapshot snapshot = TakeSnapshot();
    auto profile = config::Find(*snapshot.profiles, launch.profile, snapshot.settings.default_profile);
    return profile && profile->elevated;
}

namespace {

// Holds references only, so it must not outlive the QueueTabs call that builds it.
struct QueueContext {
    Server& server;
    const envutil::Env& expansion;
    bool restoring;
    const Launch& base;
};

// Recurses through splits and registers a launch for each leaf. A split needs a known direction
// and exactly two children; anything else is treated as a leaf, and its children are ignored.
PaneNode QueuePanes(const QueueContext& context, const config::PaneSpec& pane) {
    PaneNode node;
    if ((pane.split == "right" || pane.split == "down") && pane.panes.size() == 2) {
        node.split = pane.split;
        // Ratios must lie strictly between 0 and 1: 0.3 is kept, while 0, 1 or 1.5 becomes 0.5.
        node.ratio = pane.ratio > 0 && pane.ratio < 1 ? pane.ratio : 0.5;
        for (const auto& child : pane.panes) {
            config::PaneSpec inherited = child;
            // Profile and directory pass down to children that leave them empty, through any depth
            // of splits. The split's command is not passed down.
            if (inherited.profile.empty()) inherited.profile = pane.profile;
            if (inherited.dir.empty()) inherited.dir = pane.dir;
            node.panes.push_back(QueuePanes(context, inherited));
        }
        return node;
    }
    Launch launch = context.base;
    // Without this, a title on the base launch would name every pane instead of its profile.
    launch.title.clear();
    if (!pane.profile.empty()) launch.profile = pane.profile;
    if (!pane.command.empty()) launch.command = pane.command;
    if (!pane.dir.empty()) {
        // A saved directory is taken literally and may have vanished since, in which case the base
        // directory stays. A task's directory is expanded first, and an empty result also keeps
        // the base.
        if (context.restoring) {
            if (common::IsDir(pane.dir)) launch.dir = pane.dir;
        } else if (std::string expanded = context.expansion.Expand(pane.dir); !expanded.empty()) {
            launch.dir = expanded;
        }
    }
    node.id = context.server.Register(launch);
    node.title = context.server.Title(launch);
    node.focused = pane.focused;
    return node;
}

// The title of the first leaf, going into the first child of each split.
const std::string& FirstLeafTitle(const PaneNode& node) {
    return node.panes.empty() ? node.title : FirstLeafTitle(node.panes.front());
}

}  // namespace

void Server::QueueTabs(const std::vector<config::TabSpec>& tabs, int active, bool restoring, const Launch& base) {
    envutil::Env expansion =
        envutil::Env::New(base.base_env.empty() ? common::CurrentEnvironment() : base.base_env);
    QueueContext context{*this, expansion, restoring, base};
    // Collected first and enqueued under one lock, so TakePending gets all of these tabs or none.
    std::vector<PendingTab> batch;
    for (size_t index = 0; index < tabs.size(); ++index) {
        PendingTab tab;
        tab.root = QueuePanes(context, tabs[index]);
        tab.title = tabs[index].title.empty() ? FirstLeafTitle(tab.root) : tabs[index].title;
        tab.fixed = !tabs[index].title.empty();
        // An active index outside the list marks no tab as active.
        tab.active = static_cast<int>(index) == active;
        batch.push_back(std::move(tab));
    }
    Enqueue(std::move(batch));
}

common::Status Server::QueueTask(std::string_view name, const Launch& base) {
    Snapshot snapshot = TakeSnapshot();
    // Points into the local snapshot, which must therefore live until QueueTabs returns. The first
    // name that matches regardless of case wins, and an empty name always fails.
    const config::Task* task = nullptr;
    if (!name.empty()) {
        for (const auto& candidate : snapshot.settings.tasks) {
            if (common::EqualFold(candidate.name, name)) {
                task = &candidate;
                break;
            }
        }
    }
    if (task == nullptr) return common::Fail(common::Errorf("no task named {}", common::Quote(name)));
    if (task->tabs.empty()) return common::Fail(common::Errorf("task {} has no tabs", common::Quote(task->name)));
    QueueTabs(task->tabs, 0, false, base);
    return {};
}

// Tries sources in order: the task named in the launch, the launch itself if not plain, the saved
// session, the startup task, then a single ordinary tab. A task that fails to queue falls back to
// that tab.
void Server::QueueStartup(bool plain, const Launch& launch) {
    Snapshot snapshot = TakeSnapshot();
    Session session;
    if (plain && snapshot.settings.restore_session) {
        // A session that fails to load leaves the tab list empty, so startup carries on to the
        // later choices.
        if (auto loaded = LoadSession(common::path::Join(layout.config, "session.json"))) session = std::move(*loaded);
    }
    if (!launch.task.empty()) {
        if (!QueueTask(launch.task, launch)) Queue(launch);
        return;
    }
    if (!plain) {
        Queue(launch);
        return;
    }
    if (snapshot.settings.restore_session && !session.tabs.empty()) {
        QueueTabs(session.tabs, session.active, true, launch);
        return;
    }
    const std::string& startup = snapshot.settings.startup_task;
    bool named = !startup.empty() && std::any_of(snapshot.settings.tasks.begin(), snapshot.settings.tasks.end(),
                                                 [&](const config::Task& task) { return common::EqualFold(task.name, startup); });
    // QueueTask can still fail here, for instance when the task has no tabs, and control then
    // drops to the plain launch.
    if (named && QueueTask(startup, launch)) return;
    Queue(launch);
}

// ---- state ----

std::string Server::BackgroundPath(const config::Settings& settings) const {
    std::string path = settings.background_image;
    if (path.empty()) return "";
    if (path.front() != '/') path = common::path::Join(layout.config, path);
    if (!common::Exists(path) || common::IsDir(path)) return "";
    return path;
}

Json Server::State() const {
    Snapshot snapshot = TakeSnapshot();
    Json state = Json::object();
    state["version"] = version;
    state["settings"] = config::ToJson(snapshot.settings);
    Json profiles = Json::array();
    for (const auto& profile : *snapshot.profiles) profiles.push_back(profile.name);
    state["profiles"] = std::move(profiles);
    Json tasks = Json::array();
    for (const auto& task : snapshot.settings.tasks) tasks.push_back(task.name);
    state["tasks"] = std::move(tasks);
    Json theme = Json::object();
    for (const auto& [key, value] : config::ResolveTheme(snapshot.settings)) theme[key] = value;
    state["theme"] = std::move(theme);
    Json schemes = Json::array();
    for (const auto& name : config::SchemeNames()) schemes.push_back(name);
    state["schemes"] = std::move(schemes);
    // Only whether an image is available is reported, not its path.
    state["backgroundImage"] = !BackgroundPath(snapshot.settings).empty();
    state["saveSession"] = save_session && snapshot.settings.restore_session;
    return state;
}

}  // namespace quilloven::server
