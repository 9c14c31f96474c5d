/*
 * Sends one loopback request carrying an empty-valued header; no result is checked.
 */
#include "core/http.h"
int main(){ core::HttpRequest r; r.url="http://127.0.0.1:45781/x"; r.headers={{"X-Empty",""}}; core::fetch(r); }
