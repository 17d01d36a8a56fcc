.pragma library
// Tunnels in the words the port forwarding window shows. tr is the
// window's qsTr, so that the texts are translated in its context.

// The first port of "listen_ports" ("ipv4:40123,ipv6:40123"), or "".
function listenPort(rule) {
    var first = String(rule.listen_ports || "").split(",")[0]
    var colon = first.lastIndexOf(":")
    return colon >= 0 ? first.substring(colon + 1) : ""
}

function ruleText(tr, rule) {
    var remote = rule.remote || {}
    var target = String(remote.addr || "localhost") + ":" + String(remote.port !== undefined ? remote.port : "")
    var port = listenPort(rule)
    return port !== "" ? tr("%1 on the other computer → this computer's port %2").arg(target).arg(port)
                       : tr("%1 on the other computer").arg(target)
}

function connectionText(tr, connection) {
    var status
    switch (String(connection.status || "")) {
    case "prepared": status = tr("Connecting"); break
    case "connected": status = tr("Open"); break
    case "stopped": status = tr("Closed"); break
    default: status = tr("Ended")
    }
    var remote = connection.remote || {}
    return remote.address ? tr("%1 (from %2)").arg(status).arg(String(remote.address) + ":" + String(remote.port))
                          : status
}

// A saved or built-in tunnel of the list, as its one-click entry.
function savedText(tr, name, rule) {
    if (rule.via) return tr("Open %1 (%2)").arg(String(rule.via)).arg(String(rule.url || ""))
    return tr("Open %1").arg(rule.url ? String(rule.url) : ruleText(tr, rule))
}
