/*
 * Builds the main window from a UI definition and ties it to its session. getInstance loads the
 * definition (an environment override, else the embedded resource, else the first file found on
 * disk), checks that "MainWindow" is a real window, and lets the builder construct the derived
 * window. It then calls initWidgets, which registers the registry handlers, binds the widgets and
 * hands the device list its model. The constructor makes the session before initWidgets runs, so
 * every handler finds one. The destructor takes the window out of handler routing and joins the
 * session's workers before the widgets are released.
 */
#include "app/MainWindow.h"

#include "control/WindowLines.h"
#include "control/WindowLogging.h"
#include "core/LoggerManager.h"
#include "platform/ProcessServices.h"
#include "widgets/DeviceListBox.h"
#include "widgets/OpenFileDialog.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

using WindowLines::kPrefix;
constexpr const char* kUiPath = "UI/UserInterface.glade";
constexpr const char* kUiResource = "/taviskbeaconutility/ui/UserInterface.glade";

// UI loading goes to the start-up log (through GLib), not to the program's loggers.
template <typename... Args> void startupLine(const char* format, Args... args) {
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, format, args...);
}

// The fallback UI definition: the first candidate that exists, else kUiPath itself.
std::string resolveGladePath() {
    // Searched in order: relative to the working directory, then beside the executable and its
    // parent folder, then under the build root given at compile time.
    std::vector<fs::path> candidates = {fs::path(kUiPath), fs::path("bin") / kUiPath};
    if (const auto executable = getExecutablePath()) {
        const fs::path folder = executable->parent_path();
        candidates.push_back(folder / "UI" / "UserInterface.glade");
        candidates.push_back(folder / ".." / "UI" / "UserInterface.glade");
        candidates.push_back(folder / ".." / "Sources" / "UserInterface.glade");
        candidates.push_back(folder / ".." / "share" / "taviskbeacon" / "UI" / "UserInterface.glade");
    }
    const fs::path buildRoot = fs::u8path(TAVISK_BUILD_ROOT);
    candidates.push_back(buildRoot / "UI" / "UserInterface.glade");
    candidates.push_back(buildRoot / "Sources" / "UserInterface.glade");
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        const fs::file_status status = fs::status(candidate, error);
        if (!error && status.type() != fs::file_type::not_found)
            return candidate.u8string();
    }
    return kUiPath;
}

Glib::RefPtr<Gtk::Builder> loadUserInterface() {
    const char* override = std::getenv("TAVISK_UI_GLADE");
    std::error_code error;
    // The override counts only when it is set, non-empty and exists; a failed existence check
    // reads as absent, and the embedded resource is tried instead.
    if (override && *override && fs::exists(fs::u8path(override), error)) {
        startupLine("MainWindow: loading UI from file override: %s", override);
        return Gtk::Builder::create_from_file(override);
    }
    startupLine("MainWindow: loading UI from GResource %s", kUiResource);
    try {
        return Gtk::Builder::create_from_resource(kUiResource);
    } catch (const Glib::Error&) {
        const std::string fallback = resolveGladePath();
        startupLine("MainWindow: loading UI from file fallback: %s", fallback.c_str());
        return Gtk::Builder::create_from_file(fallback);
    }
}

// The wrapper library would wrap an object of any widget class as the window, so the class
// is checked first; the operations of the window need a real one.
void requireWindowObject(const Glib::RefPtr<Gtk::Builder>& builder) {
    GObject* object = gtk_builder_get_object(builder->gobj(), "MainWindow");
    if (!object)
        throw std::runtime_error("The UI definition has no object \"MainWindow\"");
    if (!GTK_IS_WINDOW(object))
        throw std::runtime_error("The UI definition's \"MainWindow\" is not a window");
}

} // namespace

MainWindow* MainWindow::getInstance(const char* title, Glib::RefPtr<Gtk::Application>& app) {
    Glib::RefPtr<Gtk::Builder> builder = loadUserInterface();
    startupLine("MainWindow: resolving derived widget MainWindow...");
    requireWindowObject(builder);
    MainWindow* made = nullptr;
    builder->get_widget_derived("MainWindow", made);
    if (!made)
        throw std::runtime_error("The UI definition's \"MainWindow\" is already bound to another class");
    // Owned here so that an exception from initWidgets deletes the half-built window; release
    // hands it to the caller only once it is complete.
    std::unique_ptr<MainWindow> window(made);
    startupLine("MainWindow: widget resolved, initializing...");
    window->initWidgets(builder, app);
    startupLine("MainWindow: initWidgets done.");
    window->set_title(title);
    window->set_default_size(500, 550);
    return window.release();
}

MainWindow::MainWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : Gtk::Window(cobject), builder(builder), logger(&LoggerManager::getInstance()),
      guiThreadId(std::this_thread::get_id()) {
    configureWindowLogging(std::getenv("TAVISK_LOG_LEVEL"));
    // Both dispatchers are connected before the session exists, so no worker report can reach a
    // dispatcher without its slot.
    espFlashDispatcher.connect(sigc::mem_fun(*this, &MainWindow::onEspFlashUiUpdate));
    progressDispatcher.connect(sigc::mem_fun(*this, &MainWindow::onPayloadProgressUiUpdate));
    initPayloadProtocol();
}

void MainWindow::initPayloadProtocol() {
    logger->log("Init Payload protocol", BaseLogger::DEBUG, kPrefix);
    // The workers start with the first search or upload.
    session = std::make_unique<BeaconSession>([this] {
        // Coalesces reports: only the report that turns the flag from false to true emits, and the
        // rest add nothing until onEspFlashUiUpdate clears it. Three reports before the GUI thread
        // runs give one emit and one redraw.
        bool queued = false;
        if (espFlashUpdatePending.compare_exchange_strong(queued, true))
            espFlashDispatcher.emit();
    });
}

void MainWindow::initWidgets(Glib::RefPtr<Gtk::Builder>& newBuilder, Glib::RefPtr<Gtk::Application>& app) {
    logger->log("Init Widgets", BaseLogger::INFO, kPrefix);
    application = app;
    builder = newBuilder;
    initGlobalHandlersEvents();
    if (!builder)
        return;
    widgets.bind(builder);
    if (widgets.appStatusbar)
        flashContextId = widgets.appStatusbar->get_context_id("flash");
    // Fired once the widgets are bound, so the selection box starts on the STM32 target.
    GlobalHandlerEvents::getInstance()._executeHandler(SELECT_STM32);
    if (widgets.deviceListBox) {
        // The device list is given the session's device model and the session itself as its line
        // owner.
        widgets.deviceListBox->deviceHandler = session->deviceHandler;
        widgets.deviceListBox->lineOwner = session.get();
    }
    if (widgets.openFileDialog) {
        widgets.openFileDialog->setOwner(this);
        widgets.openFileDialog->init({"Binar", "*.bin", "Hex", "*.hex", "All", "*.*"});
    }
}

MainWindow::~MainWindow() {
    // From here on the keys reach no window. Nothing is freed before the workers that might
    // still be inside a handler of this window are joined below.
    reportEnd("The window was closed", false);
    MainWindow* self = this;
    // Cleared only if it still names this window; a newer window that has taken over keeps
    // receiving the keys.
    liveWindow.compare_exchange_strong(self, nullptr);
    // The timer is cut before the session ends, so no later tick reaches the session or this
    // window.
    eraseProbeConnection.disconnect();
    session->shutdown();
    widgets.release();
}
