// The listening socket the server kit's services (RTSP, ONVIF HTTP) open.
#pragma once

// A TCP socket bound to ip ("" or null: every address) and port (0: any free
// one), listening, close-on-exec and with SO_REUSEADDR so a restarted server
// gets its port back at once. Returns the descriptor and puts the bound port
// in *boundPort; -1 with errno set when the address is not an IPv4 text
// (EINVAL) or the port cannot be bound.
int host_tcp_listen(const char *ip, int port, int *boundPort);
