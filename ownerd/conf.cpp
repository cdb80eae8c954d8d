#include "conf.hpp"

int conf_parse(const char*, int) { return -1; }
int is_int(const char*) { return 0; }
int str2int(const char*, int*) { return -1; }
int str2str(const char*, const char**) { return -1; }
int str2bool(const char*, int*) { return -1; }
int str2port(const char*, int*) { return -1; }
int str2gid(const char*, int*) { return -1; }
int str2uid(const char*, int*, int*) { return -1; }
int syslog_str2fac(const char*) { return -1; }
int syslog_str2lev(const char*) { return -1; }
void syslog_reopen(int) {}
