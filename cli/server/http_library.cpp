#include "server/http_library.h"

#include <atomic>
#include <mutex>
#include <string>

#include <dlfcn.h>

namespace {

// The soname of the ABI the server is built against (Debian 12's
// libmicrohttpd12).
constexpr char kLibraryName[] = "libmicrohttpd.so.12";

std::atomic<bool> loaded{false};

template <typename Function>
void lookUp(void *library, const char *name, Function &function)
{
    ::dlerror();
    void *symbol = ::dlsym(library, name);
    if (symbol == nullptr)
        throw HttpLibraryError(std::string("The HTTP library ") + kLibraryName + " has no " + name);
    function = reinterpret_cast<Function>(symbol);
}

HttpLibrary load()
{
    // Local: the library's names stay out of the program's, but for the
    // one the program gives it over its own (see card_server_refusals.h),
    // which the loader finds in the program first.
    void *library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = ::dlerror();
        throw HttpLibraryError(std::string("Cannot load the HTTP library ") + kLibraryName + ": " +
                               (why ? why : "unknown reason"));
    }
    HttpLibrary http{};
    lookUp(library, "MHD_start_daemon", http.start_daemon);
    lookUp(library, "MHD_stop_daemon", http.stop_daemon);
    lookUp(library, "MHD_quiesce_daemon", http.quiesce_daemon);
    lookUp(library, "MHD_get_daemon_info", http.get_daemon_info);
    lookUp(library, "MHD_get_connection_info", http.get_connection_info);
    lookUp(library, "MHD_get_connection_values_n", http.get_connection_values_n);
    lookUp(library, "MHD_lookup_connection_value", http.lookup_connection_value);
    lookUp(library, "MHD_suspend_connection", http.suspend_connection);
    lookUp(library, "MHD_resume_connection", http.resume_connection);
    lookUp(library, "MHD_create_response_from_buffer", http.create_response_from_buffer);
    lookUp(library, "MHD_add_response_header", http.add_response_header);
    lookUp(library, "MHD_destroy_response", http.destroy_response);
    // The library's own, not the program's over it: looked up in the
    // library itself.
    lookUp(library, "MHD_queue_response", http.queue_response);
    lookUp(library, "MHD_get_reason_phrase_for", http.get_reason_phrase_for);
    loaded.store(true);
    return http;
}

} // namespace

const HttpLibrary &httpLibrary()
{
    // A library that fails is kept out for good (the same error each time),
    // and is never half used.
    static const struct Loaded {
        HttpLibrary http{};
        std::string error;
        Loaded()
        {
            try {
                http = load();
            } catch (const HttpLibraryError &e) {
                error = e.what();
            }
        }
    } once;
    if (!once.error.empty())
        throw HttpLibraryError(once.error);
    return once.http;
}

bool httpLibraryLoaded() { return loaded.load(); }
