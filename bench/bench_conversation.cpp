// The assistant's own work around one model call, the model's time excluded: the system prompt
// with 30 memories, 12 history records and the 46-tool registry serialised into the request,
// then the reply parsed, script-checked and kept.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "brain/config.h"
#include "brain/conversation.h"
#include "brain/memory.h"
#include "brain/script.h"
#include "brain/tools.h"
#include "core/random.h"

namespace {

namespace fs = std::filesystem;
using core::Json;

// Both the memories and the turns are written once here, outside the timed loop, and the folder
// lives until the benchmark function returns.
struct World {
    fs::path root = fs::temp_directory_path() / ("tamvo-bench-" + core::token_hex(4));
    World() {
        // Set ahead of init_core so that the run's data goes under the temporary root, which the
        // destructor deletes.
        setenv("TAMVO_DATA", (root / "data").c_str(), 1);
        brain::init_core();
        brain::init_tools();
        brain::init_conversation();
        brain::CFG.set("lang", "hinglish");
        for (int i = 0; i < 30; ++i)
            brain::remember("He prefers masala chai in the evening, fact number " +
                            std::to_string(i));
        // Each turn adds a user text and an answer, so six turns give the 12 records that
        // history(12) asks for below.
        for (int i = 0; i < 6; ++i)
            brain::add_turn("Aaj ka plan batao, aur mausam kaisa rahega? " + std::to_string(i),
                            "Sir, aaj aapki do meetings hain aur shaam ko baarish ho sakti hai.");
    }
    ~World() { fs::remove_all(root); }
};

// The two raw strings join into one JSON document; the break falls inside the content text, after
// "mein ", so no line break gets into the spoken sentence.
const std::string REPLY = R"({"id":"chatcmpl-1","object":"chat.completion","created":1,
  "model":"gpt-5.6-luna","choices":[{"index":0,"finish_reason":"stop","message":{
  "role":"assistant","content":"Ji sir, aaj shaam 6 baje aapki meeting hai, aur Kanpur mein )"
                          R"(halki baarish ho sakti hai. Chhata saath rakhiye."}}],"usage":{
  "prompt_tokens":5200,"completion_tokens":40,"prompt_tokens_details":{"cached_tokens":4096}}})";

void BM_request_and_reply(benchmark::State& state) {
    World world;
    // Nothing in the loop adds a turn, so the history stays the same and each pass sends 14
    // messages: the system prompt, 12 records and the new question.
    for (auto _ : state) {
        Json messages = Json::array({{{"role", "system"}, {"content", brain::system_prompt()}}});
        for (auto& record : brain::history(12)) messages.push_back(std::move(record));
        messages.push_back({{"role", "user"}, {"content", "Kal ka mausam kaisa rahega?"}});
        Json body = Json::object();
        body["model"] = "gpt-5.6-luna";
        // The list is copied into the body, not moved, so that copy counts in the measured time.
        body["messages"] = messages;
        body["max_completion_tokens"] = 1200;
        body["tools"] = brain::TOOL_DEFS();
        const std::string wire = core::dump(body);
        benchmark::DoNotOptimize(wire.data());

        const auto answer = core::parse_object(REPLY);
        // A reference into the parsed answer, which must stay alive until romanize has read the
        // content. The result is used without a check because REPLY is a constant that holds a
        // valid object.
        const Json& message = (*answer)["choices"][0]["message"];
        const std::string reply = brain::romanize(core::str_or(message, "content"));
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_request_and_reply)->Unit(benchmark::kMicrosecond);

}  // namespace
