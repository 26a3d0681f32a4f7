#include "install/init_script_text.h"

#include <sstream>
#include <string_view>

std::string shellWord(const std::string& word) {
    constexpr std::string_view kLiteral =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!word.empty() && word.find_first_not_of(kLiteral) == std::string::npos) return word;
    if (word.find('\'') == std::string::npos) return "'" + word + "'";
    if (word.find_first_of("$`\\\"!") == std::string::npos) return "\"" + word + "\"";
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

// The script as it is written, and what its lines are made of.
struct Script {
    bool lsb = true;
    const InitScriptValues& v;
    const std::string& S;  // the service's name
    const std::string& P;  // its port
    // The program and the service's path, each quoted as one word of a command line.
    std::string program, servicePath;
    // The two again, quoted once more for the Red Hat daemon function.
    std::string daemonArgs;
    std::ostringstream out;

    void line(const std::string& text) { out << text << '\n'; }
    void header();
    void check();
    void startAndStop();
    void reload();
    void dispatch();
};

// The comments the init tools read: what the service is, and when it runs.
void Script::header() {
    line("#!/bin/bash ");
    line("#");
    line(lsb ? "# /etc/init.d/" + S : "# /etc/rc.d/init.d/" + S);
    line("#");
    line("# description: Kesu Connection Manager\\");
    line("#              servicing port " + P);
    line("#");
    line("# processname: " + v.progName);
    line("# config:      " + v.curDir + S + ".ini");
    line("# pidfile:     /var/run/" + S + ".pid");
    line("# chkconfig:   2345 50 50");
    line("#");
    if (lsb) {
        line("### BEGIN INIT INFO");
        line("# Provides:          " + v.progName + "_" + P);
        line("# Required-Start:    $local_fs $network");
        line("# Should-Start:");
        line("# Required-Stop:");
        line("# Default-Start:     2 3 4 5");
        line("# Default-Stop:      0 1 6");
        line("# Short-Description: Kesu Connection Manager(" + P + ")");
        line("# Description:       Kesu Connection Manager servicing port " + P);
        line("### END INIT INFO");
        line("#");
    }
    line("");
}

// The check before a restart, and the function library.
void Script::check() {
    // A restart or a reload with a configuration that would not start must not
    // cost the running service: the check comes first, and when it fails its
    // lines go to standard error and the action ends with LSB's 6 (not
    // configured), or 5 (not installed) when the program itself can't be run.
    line("do_check()");
    line("{");
    line("     local checked status");
    line("     checked=$(" + program + " -check " + servicePath + " 2>&1)");
    line("     status=$?");
    line("     [ \"$status\" = 0 ] && return 0");
    line("     printf '%s\\n' \"$checked\" >&2");
    line("     case $status in");
    line("         126|127)");
    line("             echo \"" + S + ": the service's program can't be run; the running service is left as it is\" >&2");
    line("             return 5");
    line("             ;;");
    line("     esac");
    line("     echo \"" + S + ": the configuration fails the check; the running service is left as it is\" >&2");
    line("     return 6");
    line("}");
    line("");
    // The library may hand the action to systemd at once (Debian's does when
    // systemd runs the host), and systemd's restart stops the service before it
    // starts it again: so the check runs before the library is read.
    line("case \"$1\" in");
    line(lsb ? "    restart|force-reload)" : "    restart)");
    line("         do_check || exit $?");
    line("         ;;");
    line("esac");
    line("");
    line("# Source function library.");
    line(lsb ? ". /lib/lsb/init-functions" : ". /etc/rc.d/init.d/functions");
    line("");
    line("# Debian's library has no success and failure: these stand in for them there.");
    line("declare -F success >/dev/null || success() { return 0; }");
    line("declare -F failure >/dev/null || failure() { return 1; }");
    line("");
}

// Starting and stopping, each a success when the service is found as asked.
void Script::startAndStop() {
    // Exit statuses are those LSB gives init scripts: starting a running
    // service and stopping a stopped one succeed, a failed action gives 1,
    // a wrong argument 2, and status passes on the status query's 0, 1, 3 or 4.
    line("do_start()");
    line("{");
    line("    echo -n $\"Starting " + S + ": \"");
    line("    if " + program + " -status " + servicePath + " >/dev/null 2>&1; then");
    line("        echo \"already running\"");
    line("        return 0");
    line("    fi");
    line(lsb ? "    if start_daemon " + program + " " + servicePath + "; then" : "    if daemon " + daemonArgs + "; then");
    line("        success");
    line("        echo");
    line("        return 0");
    line("    fi");
    line("    failure");
    line("    echo");
    line("    return 1");
    line("}");
    line("");
    line("# The status query says 1 or 3 when the service does not run.");
    line("is_stopped()");
    line("{");
    line("    " + program + " -status " + servicePath + " >/dev/null 2>&1");
    line("    case $? in 1|3) return 0 ;; esac");
    line("    return 1");
    line("}");
    line("");
    line("do_stop()");
    line("{");
    line("     echo -n $\"Shutting down " + S + ": \"");
    line("     if is_stopped; then");
    line("         echo \"not running\"");
    line("         return 0");
    line("     fi");
    // -stop returns once the service has ended; whether it has is the status
    // query's to say, whatever -stop itself returned.
    line("     " + program + " -stop " + servicePath);
    line("     if is_stopped; then");
    line("         success");
    line("         echo");
    line("         return 0");
    line("     fi");
    line("     failure");
    line("     echo");
    line("     return 1");
    line("}");
    line("");
}

// A reload, after the check.
void Script::reload() {
    // -reload sends SIGHUP and waits for the service's answer, which it prints when the service refused.
    line("do_reload()");
    line("{");
    line("     echo -n $\"Reloading " + S + ": \"");
    line("     if is_stopped; then");
    line("         echo \"not running\"");
    line("         return 7");
    line("     fi");
    line("     local checked_status");
    line("     do_check");
    line("     checked_status=$?");
    line("     if [ \"$checked_status\" != 0 ]; then");
    line("         failure");
    line("         echo");
    line("         return $checked_status");
    line("     fi");
    line("     if " + program + " -reload " + servicePath + "; then");
    line("         success");
    line("         echo");
    line("         return 0");
    line("     fi");
    line("     failure");
    line("     echo");
    line("     return 1");
    line("}");
    line("");
}

// The action the command line asks for.
void Script::dispatch() {
    line("case \"$1\" in");
    line("    start)");
    line("         do_start");
    line("         ;;");
    line("");
    line("    stop)");
    line("         do_stop");
    line("         ;;");
    line("");
    line("    reload)");
    line("         do_reload");
    line("         ;;");
    line("");
    line("    status)");
    line("         " + program + " -status " + servicePath);
    line("         ;;");
    line("");
    line(lsb ? "    restart|force-reload)" : "    restart)");
    line("         do_stop && do_start");
    line("         ;;");
    line("");
    line(lsb ? "     *)" : "         *)");
    line("\t\techo \"Usage: " + S + " {start|stop|status|reload|restart}\"");
    line("\t\texit 2");
    line("         ;;");
    line("");
    line("esac");
}

}  // namespace

std::string initScriptText(InitScriptFlavour flavour, const InitScriptValues& v) {
    // Paths are the administrator's directories and may hold anything printable:
    // on a command line they are quoted, so that a blank, ";" or "$(...)" in
    // them is part of the name and never a command.
    const std::string program = shellWord(v.progPath + v.progName);
    const std::string servicePath = shellWord(v.curDir + v.serviceName);
    // The Red Hat daemon function joins its arguments and has a shell read them
    // again: they are quoted once more for that second reading.
    Script script{flavour == InitScriptFlavour::LSB, v, v.serviceName, v.port, program, servicePath,
                  shellWord(program) + " " + shellWord(servicePath), {}};
    script.header();
    script.check();
    script.startAndStop();
    script.reload();
    script.dispatch();
    return script.out.str();
}
