#pragma once
// What the web process extension (page_extension.cpp, a module loaded into every web process of
// the backend's web context) and the GTK backend's page gate (page_gate.hpp) say to each other.
//
// The extension connects to the gate's Unix socket (an abstract address, handed over as the
// extensions' initialisation data) and writes one line per question:
//   "ask <page id> <url>\n"   a document request of a page's main frame is about to leave; the
//                             gate answers "1\n" (let it go) or "0\n" (it never leaves)
//   "note <page id> <url>\n"  the engine refused a main-frame navigation itself before asking
//                             anybody (a blob: URL of another origin); no answer
// The web process waits for the answer, so nothing of the page moves meanwhile.
namespace vfw::gtk::page_gate {

// A refused request is turned into a request for this address, which fails at once without
// leaving the program; the main frame then keeps the page it shows.
inline constexpr const char* kRefusedScheme = "vmr-refused";
inline constexpr const char* kRefusedUrl = "vmr-refused://navigation/";

// How long the web process waits for an answer before it takes the request as refused.
inline constexpr int kAnswerTimeoutMs = 10000;

}  // namespace vfw::gtk::page_gate
