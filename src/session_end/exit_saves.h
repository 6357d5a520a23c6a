#pragma once
// The saves made when a window goes away or the program ends: the main
// window's size into the configuration and the index cache to its file.
#include <string>

#include "dispatch/app_handle.h"
#include "index/search_index.h"

namespace vellox {

// Stores the window's size in the configuration, unless it is maximized or
// minimized or its size is unknown. Never fails.
void save_window_state(Host& host, const std::string& label);
// The window's size and the index cache (index::save_search_index_cache) saved.
void exit_saves(const AppHandle& app, const std::string& label);
// The size and the index cache saved, then the window hidden.
void save_and_hide_main_window(const AppHandle& app, const std::string& label);

}  // namespace vellox
