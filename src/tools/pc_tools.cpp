/*
 * Connects tool names the assistant can call to functions of this namespace, through small lambdas
 * that pull the arguments out of the call's JSON. Nothing is kept here: the lambdas capture
 * nothing, and the text they return is the tool's answer.
 */
#include "tools/pc_tools.h"

#include "brain/tools.h"
#include "tools/files.h"
#include "tools/launcher.h"
#include "tools/system.h"
#include "tools/vision.h"
#include "tools/web.h"

namespace tools {

void bind_pc_tools() {
    using brain::bind_tool;
    using core::Json;
    using core::str_or;
    bind_tool("open_app", [](const Json& a) { return open_app(str_or(a, "name")); });
    bind_tool("open_website",
              [](const Json& a) { return open_website(str_or(a, "url_or_search")); });
    bind_tool("play_youtube", [](const Json& a) { return play_youtube(str_or(a, "query")); });
    bind_tool("open_path", [](const Json& a) { return open_path(str_or(a, "path")); });
    bind_tool("system_status", [](const Json&) { return system_status(); });
    bind_tool("volume", [](const Json& a) {
        // A call without a usable step count moves the volume by 5.
        return volume(str_or(a, "action"), core::get_int(a, "steps").value_or(5));
    });
    bind_tool("media", [](const Json& a) { return media(str_or(a, "action")); });
    bind_tool("screenshot", [](const Json&) { return screenshot(); });
    bind_tool("lock_pc", [](const Json&) { return lock_pc(); });
    bind_tool("type_on_pc", [](const Json& a) { return type_on_pc(str_or(a, "text")); });
    bind_tool("find_files", [](const Json& a) { return find_files(str_or(a, "query")); });
    bind_tool("read_text_file", [](const Json& a) { return read_text_file(str_or(a, "path")); });
    bind_tool("web_search", [](const Json& a) { return web_search(str_or(a, "query")); });
    bind_tool("fetch_page", [](const Json& a) { return fetch_page(str_or(a, "url")); });
    // Bound to news_text because news() returns a JSON list and a tool answers with text; weather
    // below follows the same pattern.
    bind_tool("news", [](const Json& a) { return news_text(str_or(a, "topic")); });
    // The wait goes on as raw JSON, null when absent, because screen_wait itself sorts numbers,
    // numeric text and bad values.
    bind_tool("look_at_screen", [](const Json& a) {
        return look_at_screen(str_or(a, "question"), a.value("wait", Json()));
    });
    bind_tool("weather", [](const Json& a) { return weather_text(str_or(a, "city")); });
}

}  // namespace tools
