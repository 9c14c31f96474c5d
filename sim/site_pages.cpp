// Web sites for the assistant's own browser: pages a real browser loads and runs, each showing
// one kind of page the browser operations meet (a plain article, a live feed, forms, buttons
// beside long links). Served under /site/ on every host name that reaches the simulator, so the
// same page can stand for several sites (localhost, news.localhost, 127.0.0.1).
#include <map>
#include <string>
#include <string_view>

#include "sim/host.h"

namespace sim {
namespace {

// Every control writes what was pressed into the page and its title, so a test (and the
// assistant reading the page) sees which one the click reached.
constexpr std::string_view PRESSED_SCRIPT =
    "<p id=\"out\">Nothing pressed yet.</p><script>function pressed(what) {"
    "document.getElementById('out').textContent = 'Pressed: ' + what;"
    "document.title = 'Pressed ' + what; return false; }</script>";

std::string page(std::string_view title, std::string_view body) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
           "</title></head><body>" + std::string(body) + "</body></html>";
}

const std::map<std::string, std::string, std::less<>>& pages() {
    static const std::map<std::string, std::string, std::less<>> all = {
        // Blanks before line breaks and a run of blank lines, as pasted tables leave them.
        {"article",
         page("Monsoon reaches Kerala early",
              "<nav><a href=\"/site/article\">Home</a> <a href=\"/site/form\">Contact</a></nav>"
              "<main><h1>Monsoon reaches Kerala early</h1><p>The south-west monsoon set in over "
              "Kerala on Friday, three days ahead of its normal date.</p><pre>Rainfall (mm)   \n"
              "Thiruvananthapuram 41\t\nKochi 63 \t \n\n\n\n\nKozhikode 55</pre><p>Farmers in "
              "Kanpur wait for the rains to move north. "
              "\u092C\u093E\u0930\u093F\u0936 \u0915\u093E \u0907\u0902\u0924\u091C\u093C\u093E"
              "\u0930 \u0939\u0948\u0964</p></main>")},
        // A live feed: a line more every 50 ms, for ever.
        {"growing",
         page("Live scores",
              "<h1>Live scores</h1><button onclick=\"document.title = 'Shared'\">Share</button>"
              "<div id=\"feed\"></div><script>let n = 0;"
              "setInterval(() => { const p = document.createElement('p');"
              "p.textContent = 'Update ' + (++n) + ': India 120 for ' + (n % 10) + ' wickets';"
              "document.getElementById('feed').appendChild(p); }, 50);</script>")},
        // Boxes named every way a page names them, one with no name at all first; some that
        // take no typing. Sending shows what arrived.
        {"form",
         page("Contact us",
              "<form action=\"/site/form\" method=\"get\"><p><input id=\"note\"></p>"
              "<p><label for=\"city\">Your city</label> <input id=\"city\" name=\"town\"></p>"
              "<p><input aria-label=\"Email address\" name=\"mail\"></p>"
              "<p><input placeholder=\"Search the shop\" name=\"shop\"></p>"
              "<p><label>Phone number <input name=\"phone\"></label></p>"
              "<p><textarea title=\"Message\" name=\"message\"></textarea></p>"
              "<p><input type=\"password\" aria-label=\"Password\" name=\"secret\"></p>"
              "<p><input aria-label=\"Locked code\" name=\"locked\" value=\"A1\" readonly></p>"
              "<p><input aria-label=\"Closed box\" name=\"closed\" disabled></p>"
              "<p><input type=\"number\" aria-label=\"Quantity\" name=\"qty\"></p>"
              "<p><button type=\"submit\">Send</button></p></form><p id=\"sent\"></p><script>"
              "const got = new URLSearchParams(location.search);"
              "if (got.toString()) { document.getElementById('sent').textContent = 'Received: ' +"
              "[...got].filter(([k, v]) => v).map(([k, v]) => k + '=' + v).join(', ');"
              "document.title = 'Message sent'; }</script>")},
        // Nothing to type into: hidden inputs, ticks, choices, a button, a box of no size.
        {"hidden",
         page("Preferences",
              "<form><input type=\"hidden\" name=\"token\" value=\"x1\">"
              "<label><input type=\"checkbox\" name=\"news\"> Send me news</label>"
              "<label><input type=\"radio\" name=\"when\" value=\"d\"> Daily</label>"
              "<label><input type=\"radio\" name=\"when\" value=\"w\"> Weekly</label>"
              "<input type=\"submit\" value=\"Save\">"
              "<input aria-label=\"Tiny\" style=\"width:0;height:0;border:0;padding:0\"></form>")},
        // Short buttons beside long links that begin with their words; controls that must not
        // be chosen (not shown, too small); one switched off, one under a notice that covers
        // it, one out of reach.
        {"buttons",
         page("Annual meeting",
              "<h1>Annual meeting</h1>"
              "<p><a href=\"#programme\" onclick=\"return pressed('long save link')\">Save the "
              "date for our annual meeting and read the full programme</a> "
              "<button onclick=\"pressed('save button')\">Save</button></p>"
              "<p><a href=\"#stories\" onclick=\"return pressed('sign-in link')\">Sign in to "
              "read more stories from the meeting</a> "
              "<button onclick=\"pressed('sign-in button')\">Sign in now</button></p>"
              "<p><button onclick=\"pressed('go')\">Go</button> "
              "<button disabled onclick=\"pressed('pay')\">Pay now</button> "
              "<button style=\"display:none\" onclick=\"pressed('x')\">X</button> "
              "<button style=\"visibility:hidden\" onclick=\"pressed('y')\">Y</button> "
              "<span title=\"Q\" onclick=\"pressed('q')\" style=\"display:inline-block;"
              "width:2px;height:2px;overflow:hidden\"></span></p>"
              "<div style=\"position:relative\"><button onclick=\"pressed('offer')\">Covered "
              "offer</button><div onclick=\"pressed('notice')\" style=\"position:absolute;"
              "left:0;top:0;width:300px;height:40px;background:#eee\">Cookie notice</div></div>"
              "<div style=\"position:fixed;left:-600px;top:10px\"><button "
              "onclick=\"pressed('far')\">Far away</button></div>" +
                  std::string(PRESSED_SCRIPT))},
    };
    return all;
}

Scripted site_page(const httplib::Request& req) {
    const std::string_view name =
        std::string_view(req.path).substr(std::string_view("/site/").size());
    const auto it = pages().find(name);
    if (it == pages().end())
        return {404, page("Not found", "<h1>Not found</h1>"), "text/html; charset=utf-8"};
    return {200, it->second, "text/html; charset=utf-8"};
}

}  // namespace

void add_site_pages(Host& host) {
    host.route("GET", "/site/.*", {"site", {}, site_page});
}

}  // namespace sim
