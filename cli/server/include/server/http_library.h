#pragma once

// The HTTP library (libmicrohttpd, with the TLS stack it brings), loaded
// when the server starts rather than with the program: single cards and
// batches never map it. Every function the server calls is looked up once,
// and a library that lacks one is refused as a whole.

#include <microhttpd.h>

#include <stdexcept>

struct HttpLibrary {
    decltype(&::MHD_start_daemon) start_daemon;
    decltype(&::MHD_stop_daemon) stop_daemon;
    decltype(&::MHD_quiesce_daemon) quiesce_daemon;
    decltype(&::MHD_get_daemon_info) get_daemon_info;
    decltype(&::MHD_get_connection_info) get_connection_info;
    decltype(&::MHD_get_connection_values_n) get_connection_values_n;
    decltype(&::MHD_lookup_connection_value) lookup_connection_value;
    decltype(&::MHD_suspend_connection) suspend_connection;
    decltype(&::MHD_resume_connection) resume_connection;
    decltype(&::MHD_create_response_from_buffer) create_response_from_buffer;
    decltype(&::MHD_add_response_header) add_response_header;
    decltype(&::MHD_destroy_response) destroy_response;
    decltype(&::MHD_queue_response) queue_response;
    decltype(&::MHD_get_reason_phrase_for) get_reason_phrase_for;
};

// The library could not be loaded, or lacks a function: what() says which
// ("Cannot load the HTTP library libmicrohttpd.so.12: ...").
class HttpLibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads the library on the first call (thread-safe) and keeps it for the
// rest of the process. Throws HttpLibraryError, on every call, when it
// cannot be had.
const HttpLibrary &httpLibrary();

// Whether the library is loaded in this process (without loading it).
bool httpLibraryLoaded();
