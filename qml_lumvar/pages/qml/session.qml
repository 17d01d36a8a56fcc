import QtQuick 2.15
import QuorLumvar 1.0
import "common"
import "session"

// The session's handler page, unseen, on the session's node: it answers
// the session's messages and questions, shows the end-of-session dialog
// and keeps the session's window.
Item {
    id: handler
    objectName: "sessionHandler"
    visible: false

    QuorState { id: node }
    Messages { node: node }
    FileTransfers { id: transfers; node: node }
    VideoMessages { id: videoMessages; node: node; asker: handler }

    // Windows without a parent, held here (see Messages).
    property var sessionWindow: null
    property var windows: []
    property Component sessionWindowComponent: Component { SessionWindow {} }
    property Component idleComponent: Component { IdleQuestion {} }
    property Component dialogComponent: Component { DialogWindow {} }
    property Component consentComponent: Component { ConsentWindow {} }
    // The window that asked to install the desktop service, while it shows
    // how the installation goes.
    property var installWindow: null

    // Asks in a consent window of its own; answered(allowed, choice) comes
    // once, with false when the window closes unanswered.
    function ask(question, answered) {
        var window = keep(consentComponent.createObject(null, question))
        window.answered.connect(answered)
        return window
    }

    function keep(window) {
        windows.push(window)
        window.closing.connect(function () {
            windows.splice(windows.indexOf(window), 1)
            window.destroy()
        })
        return window
    }

    Component.onCompleted: {
        // The end-of-session dialog page, written at run time: it answers
        // on this node itself ("eos", "xmldialog_done").
        node.handlerAdd("finalize_eos", function (page) {
            keep(dialogComponent.createObject(null, {page: String(page), node: node}))
            return {}
        })
        // 0 continues the session, 1 ends it, 2 (the time ran out) ends it
        // for inactivity.
        node.handlerAdd("session_idle_dialog", function (seconds, reply) {
            var question = keep(idleComponent.createObject(null, {seconds: Number(seconds) || 0}))
            question.answered.connect(function (choice) { reply.set(choice) })
        })
        // A linked session of this window ended: the window of the session
        // that stays takes over. Hidden, not closed: closing stops.
        node.handlerAdd("attached_switch", function (broadcast) {
            if (sessionWindow) sessionWindow.visible = false
            return {switched: String(broadcast)}
        })
        // The peer asks to see this desktop: nothing is shared, and no
        // control given, without the local user's "Allow".
        node.handlerAdd("desktop.streaming_request", function (request, reply) {
            ask({text: String(request.text || ""), checkboxText: String(request.checkbox || ""),
                 checked: String(request.request_string || "") === "show_desktop_control"},
                function (allowed, control) {
                    reply.set(allowed ? {action: "continue", control: control ? "true" : "false"} : {action: "cancel"})
                })
        })
        // The viewing peer asks for control of the running stream.
        var controlRequest = function (request, reply) {
            ask({text: qsTranslate("desktop", String(request.text || ""))},
                function (allowed) { reply.set({action: allowed ? "ok" : "cancel"}) })
        }
        node.handlerAdd("desktop.req_control", controlRequest)
        node.handlerAdd("desktop.req_control_f12", controlRequest)
        // The peer would record this session: nothing is recorded without
        // the local user's "Allow"; a closed window declines.
        node.handlerAdd("recording.remote_recording_request", function (request, reply) {
            ask({text: qsTr("The other side wants to record this session. Allow?"), denyText: qsTr("Decline")},
                function (allowed) { reply.set({action: allowed ? "allow" : "deny"}) })
        })
        // The peer's request needs the privileged desktop service, which is
        // installed only on the local user's "Install"; the system then asks
        // for an administrator's password itself.
        node.handlerAdd("desktop.daemon_install", function (request, reply) {
            var window = ask({caption: qsTranslate("desktop", String(request.title || "")),
                              text: qsTranslate("desktop", String(request.text || "")),
                              allowText: qsTr("Install"), denyText: qsTr("Not now"),
                              allowKey: "Alt+I", denyKey: "Esc", stayOpen: true},
                function (allowed) {
                    if (allowed) window.status = qsTr("Installing the desktop service…")
                    reply.set({action: allowed ? "ok" : "cancel"})
                })
            installWindow = window
            window.closing.connect(function () { if (installWindow === window) installWindow = null })
        })
        node.handlerAdd("desktop.daemon_installed", function (outcome) {
            if (installWindow)
                installWindow.status = String(outcome.installed) === "true"
                        ? qsTr("The desktop service is installed")
                        : qsTr("The desktop service could not be installed")
            return {}
        })
        sessionWindow = sessionWindowComponent.createObject(null, {node: node, transfers: transfers,
                                                                       videoMessages: videoMessages})
    }
    Component.onDestruction: {
        if (sessionWindow) sessionWindow.destroy()
        for (var i = 0; i < windows.length; ++i) windows[i].destroy()
    }
}
