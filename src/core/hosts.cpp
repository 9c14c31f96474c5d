/*
 * Finds a service's address in a fixed table, reading the overriding environment variable anew on
 * each lookup, so nothing has to be reset when it changes.
 */
#include "core/hosts.h"

#include <cstdlib>
#include <stdexcept>

namespace core {

const std::vector<OutsideHost>& outside_hosts() {
    // Built once, on the first call. The entries are views of string literals, which live as long
    // as the program.
    static const std::vector<OutsideHost> table = {
        {"openai", "DOVREL_OPENAI_BASE", "https://api.openai.com"},
        {"account", "TAMVO_API", "https://api.zarnvid.com"},
        {"brand", "TAMVO_ZARN", "https://zarnvid.com"},
        {"telegram", "DOVREL_TG_API", "https://api.telegram.org"},
        {"whatsapp", "DOVREL_WA_URL", "https://web.whatsapp.com/"},
        {"web_search", "TAMVO_HOST_WEB_SEARCH", "https://www.bing.com"},
        {"html_search", "TAMVO_HOST_HTML_SEARCH", "https://html.duckduckgo.com"},
        {"news", "TAMVO_HOST_NEWS", "https://news.google.com"},
        {"geocoding", "TAMVO_HOST_GEOCODING", "https://geocoding-api.open-meteo.com"},
        {"forecast", "TAMVO_HOST_FORECAST", "https://api.open-meteo.com"},
        {"youtube", "TAMVO_HOST_YOUTUBE", "https://www.youtube.com"},
        {"google", "TAMVO_HOST_GOOGLE", "https://www.google.com"},
        {"tunnel_release", "TAMVO_HOST_TUNNEL_RELEASE", "https://github.com"},
        {"tunnel_domain", "TAMVO_TUNNEL_DOMAIN", "trycloudflare.com"},
    };
    return table;
}

std::string host(std::string_view key) {
    for (const auto& h : outside_hosts()) {
        if (h.key != key) continue;
        std::string value(h.fallback);
        // getenv needs a terminated string, which a string_view does not promise, hence the
        // temporary. The result is copied at once because later changes to the environment may
        // invalidate the pointer.
        if (const char* v = std::getenv(std::string(h.env).c_str()); v && *v) value = v;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        return value;
    }
    throw std::out_of_range("unknown outside host: " + std::string(key));
}

}  // namespace core
