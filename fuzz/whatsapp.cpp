// The WhatsApp bridge's JSON lines as the server reads them (link status,
// send answers), and what it takes from a phone message: a swipe-reply's
// option number, a question's text, an agent's label, the /api/wa/me body.
// Messages from the phone ("in") start the routing, which needs the whole
// server, so they are not fed to the line reader here.
#include "services/whatsapp.hpp"

#include "core/json_read.hpp"
#include "fuzz.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::home();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    const auto j = json_read::parse_or_discard(line);
    const bool in = j.is_object() && j.contains("ev") && j["ev"] == "in";
    if (!in) whatsapp::on_event(line);
    if (!j.is_discarded()) {
      (void)whatsapp::ask_text(j);
      if (auto session = record::from_json<registry::LocalSession>(j)) (void)whatsapp::label(*session);
    }
    (void)whatsapp::parse_pick(line);
    (void)json_read::from_text<whatsapp::Me>(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  (void)whatsapp::link_state();
  return 0;
}
