// Entry of the terminal program.
#include <string>
#include <vector>

#include "elevate/elevate.hpp"
#include "instance/instance.hpp"
#include "logging/logging.hpp"
#include "run.hpp"
#include "startup.hpp"
#include "window/window.hpp"

namespace quilloven {
// The files the local server hands to the page; run passes them to Listen.
common::EmbeddedFiles Assets();
}

namespace {

using namespace quilloven;

// The process's one window, as the run sequence uses it.
class NativeSurface : public app::Surface {
public:
    // Holds the window without owning it: there is no destructor here, so destroying the surface
    // leaves the Window object alone.
    explicit NativeSurface(window::Window* window) : window_(window) {}
    void Run() override { window_->Run(); }
    void Eval(std::string script) override { window_->Eval(std::move(script)); }
    void Activate() override { window_->Activate(); }
    void Close() override { window_->Close(); }
    void SetTitle(const std::string& title) override { window_->SetTitle(title); }

private:
    window::Window* window_;
};

}  // namespace

// Ties the real window, clipboard and elevation to the start sequence. The hooks live in this
// function's frame and are captured by reference, which holds because Start is called before main
// returns.
int main(int argc, char** argv) {
    window::SetLog([](std::string_view line) { logging::Print(line); });

    app::RunHooks run_hooks = app::SystemRunHooks();
    run_hooks.new_window = [](window::Options options) -> common::Result<std::unique_ptr<app::Surface>> {
        // A failed creation leaves the lambda here with its error, so no surface is built around a
        // missing window.
        window::Window* created = TRY(window::New(std::move(options)));
        return std::unique_ptr<app::Surface>(std::make_unique<NativeSurface>(created));
    };
    run_hooks.set_clipboard = window::SetClipboard;
    run_hooks.clipboard = window::Clipboard;
    run_hooks.assets = Assets();

    app::StartHooks hooks;
    hooks.fatal = window::Fatal;
    hooks.run_host = elevate::RunHost;
    hooks.forward = instance::Forward;
    hooks.run = [&run_hooks](const home::Layout& layout, bool plain, const config::Settings& settings,
                             const server::Launch& launch, bool new_window, bool debug) {
        return app::run(layout, plain, settings, launch, new_window, debug, run_hooks);
    };
    // The program's own name is dropped; Start gets only the arguments.
    return app::Start(std::vector<std::string>(argv + 1, argv + argc), hooks);
}
