import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QuorLumvar 1.0
import "runtime://qml_lib/style.js" as Style

// The main page: signing in, this desk's code for a supporter, and the
// partner's code to connect to. It steps back while a session's window is
// open and comes back, saying why, when the session ends. A start with
// "--get-code" asks for the code at once, one with "--connect CODE"
// connects at once.
Rectangle {
    id: page
    objectName: "main"
    property string title: qsTr("Quor Lumvar")
    // The user's sign-in, as "new.request_code" hands it to the login.
    property string userName: ""
    property string password: ""
    property string deskSession: ""
    property string deskStatus: ""
    property string code: ""
    property string joinSession: ""
    property string joinStatus: ""
    property string joinError: ""
    property string error: ""
    // Why the last session ended, in words.
    property string ended: ""
    readonly property bool signedIn: userName !== ""
    readonly property bool deskBusy: deskSession !== "" && !finished(deskStatus)
    readonly property bool joining: joinSession !== "" && !finished(joinStatus)
    width: 640
    height: 400
    color: Style.background

    QuorState { id: node }

    // Recent sessions: the same credentials sign in to the grid's web API,
    // whose session list the session list updater keeps below
    // "grids.<grid>.sessions", this program's own sessions merged in.
    property bool webSignedIn: false
    property string webError: ""
    property var recentSessions: []
    property string watchedSessions: ""
    // So many of the latest show: more would run past the foot of the window.
    readonly property int recentShown: 3

    function sessionsPath() { return "grids." + Quor.gridGet(true) + ".sessions" }
    function webReason(e) {
        var source = e && e.source !== undefined ? String(e.source) : String(e)
        // A client whose connection went ends its calls with "clearing".
        return ["cannot connect", "broken", "clearing"].indexOf(source) >= 0 ? qsTr("The server cannot be reached.") : source
    }
    function webSignIn(user, secret) {
        page.webError = ""
        if (!Quor.gridSelect(grid())) {
            page.webError = qsTr("Recent sessions are not available: %1").arg(qsTr("this grid has no web access."))
            return
        }
        node.callServer("utils/login/1", {username: user, password: secret}, function (answer) {
            if (page.userName !== user) return
            if (!answer || !answer.result || answer.result.code !== "OK") {
                var why = answer && answer.result ? (answer.result.description || answer.result.code) : ""
                page.webError = qsTr("Recent sessions are not available: %1").arg(String(why))
                return
            }
            page.webSignedIn = true
            watchSessions()
            Quor.stateSyncQuorLumvarSessions()
        }, function (e) {
            if (page.userName === user)
                page.webError = qsTr("Recent sessions are not available: %1").arg(webReason(e))
        })
    }
    // then runs once the web session is over: a call made with the old
    // session meanwhile could reach the grid after it ended and be refused.
    function webSignOut(then) {
        var after = then || function () {}
        if (page.webSignedIn)
            node.callServer("utils/logout/1", {}, function (answer) { after() }, function (e) { after() })
        else
            after()
        page.webSignedIn = false
        page.webError = ""
        page.recentSessions = []
    }
    function watchSessions() {
        var path = sessionsPath()
        if (page.watchedSessions !== path) {
            page.watchedSessions = path
            node.notifyAdd(path, function (changed, value) { if (page.watchedSessions === path) showSessions() })
        }
        showSessions()
    }
    // The latest first, in a user's words.
    function showSessions() {
        if (!page.webSignedIn) return
        var listed = node.state(page.watchedSessions)
        var entries = []
        if (listed && typeof listed === "object") {
            for (var id in listed) if (listed[id] && typeof listed[id] === "object") entries.push(listed[id])
        }
        entries.sort(function (a, b) { return Number(b.createdOn || 0) - Number(a.createdOn || 0) })
        page.recentSessions = entries.slice(0, page.recentShown).map(sessionLine)
    }
    function sessionState(status) {
        switch (String(status || "")) {
        case "waiting for client": return qsTr("waiting for the partner")
        case "active": return qsTr("in progress")
        case "paused": return qsTr("paused")
        case "finished": return qsTr("finished")
        case "cancelled": return qsTr("cancelled")
        }
        return qsTr("state unknown")
    }
    function sessionLine(entry) {
        var parts = [entry.code ? qsTr("Code %1").arg(entry.code) : qsTr("No code")]
        var partner = entry.partner || entry.computer || entry.name
        if (partner) parts.push(String(partner))
        if (Number(entry.createdOn) > 0) parts.push(Qt.formatDateTime(new Date(Number(entry.createdOn)), "yyyy-MM-dd hh:mm"))
        parts.push(sessionState(entry.status))
        return parts.join(" \u00b7 ")
    }
    // The web login, where the grid offers it: the system browser signs the
    // user in; its answer's token stands in for the password at the desk's
    // login ("auth.weblogin"), its web session is checked at the grid and
    // then lists the recent sessions as a typed sign-in does.
    property bool webLoginOffered: false
    property bool webLoginWaiting: false
    property string webLoginToken: ""
    QuorAppWebLoginDialog { id: webLogin }

    function askWebLoginOffer() {
        page.webLoginOffered = false
        if (!Quor.gridSelect(grid())) return
        node.callServer("utils/server/query/1", {method: "utils/weblogin/1"}, function (answer) {
            page.webLoginOffered = !!(answer && answer.result && answer.result.code === "OK")
        }, function (e) {})
    }
    function webLoginCall(name, value, done) {
        node.callHandler(webLogin.handle_element_hidden(), {name: name, value: value}, done, webLoginFailed)
    }
    function webLoginFailed(e) {
        if (!page.webLoginWaiting) return
        page.webLoginWaiting = false
        webLogin.reset()
        page.error = qsTr("The web sign-in failed: %1").arg(webReason(e))
    }
    function startWebLogin() {
        if (page.signedIn || page.webLoginWaiting) return
        if (!webLogin.callbackAvailable() || !webLogin.methodLocalPortAvailable()) {
            page.error = qsTr("The web sign-in is not available in this program.")
            return
        }
        page.error = ""
        page.webLoginWaiting = true
        webLoginCall("appweblogin_method_localport", "", function (port) {
            node.callServer("utils/weblogin/1", {port: String(port)}, function (answer) {
                if (!answer || !answer.result || answer.result.code !== "OK" || !answer.data || !answer.data.url) {
                    webLoginFailed({source: answer && answer.result ? String(answer.result.description || answer.result.code) : ""})
                    return
                }
                webLoginCall("appweblogin_request_url", String(answer.data.url), function () {
                    webLoginCall("appweblogin_response", "", webLoginAnswered)
                })
            }, webLoginFailed)
        })
    }
    function cancelWebLogin() {
        // The element's reset answers the waiting response with empty text.
        webLogin.reset()
    }
    function webLoginAnswered(text) {
        if (!page.webLoginWaiting) return
        page.webLoginWaiting = false
        webLogin.reset()
        if (String(text || "") === "") return
        var answer = null
        try {
            answer = JSON.parse(String(text))
        } catch (e) {
        }
        if (!answer || !answer.username || !answer.weblogin) {
            page.error = qsTr("The web sign-in failed: %1").arg(qsTr("the answer was not understood."))
            return
        }
        page.userName = String(answer.username)
        page.password = ""
        page.webLoginToken = String(answer.weblogin)
        Quor.storageSetSecure("sign_in", JSON.stringify({username: page.userName, weblogin: page.webLoginToken}))
        if (!answer.sid) return
        var user = page.userName
        node.trySession(String(answer.sid), function (checked) {
            if (page.userName !== user) return
            if (!checked || !checked.result || checked.result.code !== "OK") {
                page.webError = qsTr("Recent sessions are not available: %1").arg(
                            checked && checked.result ? String(checked.result.description || checked.result.code) : "")
                return
            }
            page.webSignedIn = true
            watchSessions()
            Quor.stateSyncQuorLumvarSessions()
        }, function (e) {
            if (page.userName === user) page.webError = qsTr("Recent sessions are not available: %1").arg(webReason(e))
        })
    }
    // The desk's login: the web login's token, else the typed password.
    function deskAuth() {
        return page.webLoginToken !== "" ? {username: page.userName, weblogin: page.webLoginToken}
                                         : {username: page.userName, password: page.password}
    }

    // The server's part of the list changes without telling: asked again
    // now and then while signed in.
    Timer {
        interval: 30000
        repeat: true
        running: page.webSignedIn
        onTriggered: refreshSessions()
    }
    function refreshSessions() {
        if (!page.webSignedIn) return
        Quor.markSessionsDirty()
        Quor.stateSyncQuorLumvarSessions()
    }

    function grid() { return String(node.state("config.config.grid_conf") || "") }
    // The credentials of the command line, else those kept in the secret
    // store at the last sign-in.
    function startAuth() {
        var auth = node.state("config.auth")
        if (auth && typeof auth === "object" && auth.username) return auth
        var kept = Quor.storageGetSecure("sign_in")
        try {
            var parsed = kept ? JSON.parse(String(kept)) : null
            if (parsed && parsed.username) return parsed
        } catch (e) {
        }
        return {}
    }
    function finished(status) { return status === "disconnected" || status === "canceled" || status === "error" }
    function failed(e) { page.error = e && e.source !== undefined ? String(e.source) : String(e) }

    function signIn(user, secret) {
        if (user === "") return
        page.userName = user
        page.password = secret
        Quor.storageSetSecure("sign_in", JSON.stringify({username: user, password: secret}))
        webSignIn(user, secret)
    }
    function signOut() {
        webSignOut(askWebLoginOffer)
        page.userName = ""
        page.password = ""
        page.webLoginToken = ""
        Quor.storageSetSecure("sign_in", "")
    }

    // The main window stands back while a session's window is up: below
    // it, and minimised where a window manager does that. Hidden it would
    // close, and the program with it.
    function stepBack() {
        Quor.lower()
        Quor.showMinimized()
    }
    function comeBack(why) {
        page.ended = why
        Quor.showNormal()
        Quor.raise()
        Quor.requestActivate()
    }

    // A session's status moved on: the window steps back while the session
    // is with its peer and comes back when it ends, saying why: the reason
    // its session window gave, else that the peer left.
    function sessionMoved(path, before, now, peerLeft) {
        // A session that ended stays in the server's list: it is asked
        // again before this program's own entry of it goes.
        if (finished(now) && !finished(before)) refreshSessions()
        if (now === "continue" && before !== "continue") stepBack()
        if (!finished(now) || finished(before)) return
        var reason = String(node.state(path + ".end_reason") || "")
        if (before === "continue") comeBack(reason !== "" ? reason : peerLeft)
        else if (reason !== "") page.ended = reason
    }

    function requestCode() {
        if (deskBusy || !signedIn) return
        page.error = ""
        page.ended = ""
        page.code = ""
        page.deskStatus = ""
        node.callHandler("new.request_code", {grid_conf: grid(), auth: deskAuth()},
                         function (session) {
            var path = String(session)
            page.deskSession = path
            node.notifyAdd(path + ".session_params.code", function (changed, value) {
                if (page.deskSession === path) page.code = value || ""
            })
            node.notifyAdd(path + ".status", function (changed, value) {
                if (page.deskSession !== path) return
                var before = page.deskStatus
                page.deskStatus = value || ""
                // Canceled before the peer came, and not by us: the login.
                if (page.deskStatus === "canceled" && before !== "continue"
                        && String(node.state(path + ".end_reason") || "") === "") {
                    page.code = ""
                    page.signOut()
                    page.error = qsTr("The sign-in was refused. Check your user name and password and sign in again.")
                    return
                }
                if (finished(page.deskStatus)) page.code = ""
                sessionMoved(path, before, page.deskStatus, qsTr("Your supporter left the session."))
            })
        }, failed)
    }
    function connectTo(partnerCode) {
        var code = partnerCode.replace(/\s/g, "")
        if (code === "" || joining) return
        page.error = ""
        page.ended = ""
        page.joinError = ""
        page.joinStatus = ""
        node.callHandler("new.connect", {grid_conf: grid(), code: code}, function (session) {
            var path = String(session)
            page.joinSession = path
            node.notifyAdd(path + ".connect.error", function (changed, value) {
                if (page.joinSession === path && value) page.joinError = String(value)
            })
            node.notifyAdd(path + ".status", function (changed, value) {
                if (page.joinSession !== path) return
                var before = page.joinStatus
                page.joinStatus = value || ""
                var partner = String(node.state(path + ".session_params.username") || "")
                sessionMoved(path, before, page.joinStatus, partner !== "" ? qsTr("%1 left the session.").arg(partner)
                                                                         : qsTr("The remote side left the session."))
            })
        }, failed)
    }

    // A join that waits for a desk that never comes is the user's to give
    // up; the session stops and the page says so.
    function cancelJoin() {
        if (!joining) return
        node.stateSet(joinSession + ".end_reason", qsTr("Connecting was cancelled."))
        node.callHandler(joinSession + ".stop")
    }

    // The window's title names this desk's code while there is one, else
    // why the last session ended.
    function showTitle() {
        Quor.title = code !== "" ? qsTr("Quor Lumvar: your code %1").arg(code)
                                 : (ended !== "" ? qsTr("Quor Lumvar: %1").arg(ended) : qsTr("Quor Lumvar"))
    }
    onCodeChanged: showTitle()
    onEndedChanged: showTitle()

    Component.onCompleted: {
        var auth = startAuth()
        if (auth.username) {
            page.userName = String(auth.username)
            page.password = String(auth.password || "")
            page.webLoginToken = String(auth.weblogin || "")
            // A kept web login has no password to sign in to the web API with.
            if (page.webLoginToken === "") webSignIn(page.userName, page.password)
        } else {
            askWebLoginOffer()
        }
        if (String(node.state("config.skip_start.get-code")) === "true") requestCode()
        var joining = String(node.state("config.join_session.connect") || "")
        if (joining !== "") {
            joinField.text = joining
            connectTo(joining)
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 520)
        spacing: 10

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Quor Lumvar")
            color: Style.foreground
            font.pixelSize: 28
        }
        Label {
            objectName: "ended"
            Layout.alignment: Qt.AlignHCenter
            visible: text !== ""
            text: page.ended
            textFormat: Text.PlainText
            color: Style.foreground
            font.bold: true
        }

        // Signing in: the desk's code needs an account.
        RowLayout {
            objectName: "signInRow"
            Layout.alignment: Qt.AlignHCenter
            visible: !page.signedIn
            TextField {
                id: userField
                objectName: "userName"
                // The page opens ready for typing the user name.
                focus: true
                placeholderText: qsTr("User name")
                onAccepted: passwordField.forceActiveFocus()
                Keys.onPressed: page.updateKeyIn(event)
            }
            TextField {
                id: passwordField
                objectName: "password"
                placeholderText: qsTr("Password")
                echoMode: TextInput.Password
                onAccepted: page.signIn(userField.text, text)
                Keys.onPressed: page.updateKeyIn(event)
            }
            Button {
                objectName: "signIn"
                text: qsTr("Sign in")
                onClicked: page.signIn(userField.text, passwordField.text)
            }
        }
        // The web login, where the grid offers it.
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            visible: !page.signedIn && (page.webLoginOffered || page.webLoginWaiting)
            Button {
                objectName: "webLogin"
                visible: !page.webLoginWaiting
                text: qsTr("Sign in with the browser")
                onClicked: page.startWebLogin()
            }
            Label {
                objectName: "webLoginWaiting"
                visible: page.webLoginWaiting
                text: qsTr("Finish signing in in your browser...")
                color: Style.foreground
            }
            Button {
                objectName: "cancelWebLogin"
                visible: page.webLoginWaiting
                text: qsTr("Cancel")
                onClicked: page.cancelWebLogin()
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            visible: page.signedIn
            Label {
                objectName: "user"
                text: page.signedIn ? qsTr("Signed in as %1").arg(page.userName) : ""
                textFormat: Text.PlainText
                color: Style.foreground
            }
            Button {
                objectName: "signOut"
                text: qsTr("Sign out")
                enabled: !page.deskBusy
                onClicked: { passwordField.text = ""; page.signOut() }
            }
        }

        // This desk's code.
        Label {
            objectName: "code"
            Layout.alignment: Qt.AlignHCenter
            text: page.code !== "" ? page.code
                                   : (page.deskBusy ? qsTr("Getting a code...") : qsTr("Ready for a support session"))
            color: Style.foreground
            font.pixelSize: page.code !== "" ? 28 : 16
        }
        Label {
            objectName: "codeHint"
            Layout.alignment: Qt.AlignHCenter
            visible: page.code !== "" && page.deskBusy
            text: qsTr("Give this code to your supporter. Waiting for your supporter to connect...")
            color: Style.foreground
        }
        Button {
            objectName: "getCode"
            Layout.alignment: Qt.AlignHCenter
            text: page.deskSession !== "" && !page.deskBusy ? qsTr("Get a new code") : qsTr("Get a code")
            enabled: page.signedIn && !page.deskBusy
            onClicked: page.requestCode()
        }

        // The partner's code.
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            TextField {
                id: joinField
                objectName: "joinCode"
                placeholderText: qsTr("Partner's code")
                inputMethodHints: Qt.ImhDigitsOnly
                onAccepted: page.connectTo(text)
                Keys.onPressed: page.updateKeyIn(event)
            }
            Button {
                objectName: "connect"
                text: page.joining ? qsTr("Cancel") : qsTr("Connect")
                onClicked: page.joining ? page.cancelJoin() : page.connectTo(joinField.text)
            }
        }
        Label {
            objectName: "joinStatus"
            Layout.alignment: Qt.AlignHCenter
            visible: text !== ""
            text: page.joinError !== "" ? page.joinError : (page.joining ? qsTr("Connecting...") : "")
            textFormat: Text.PlainText
            color: Style.foreground
        }
        Label {
            objectName: "error"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            visible: text !== ""
            text: page.error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Style.foreground
        }

        // Recent sessions, as the grid and this program list them.
        Label {
            objectName: "webError"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            visible: page.signedIn && text !== ""
            text: page.webError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Style.foreground
        }
        Label {
            objectName: "recentTitle"
            visible: page.webSignedIn
            text: page.recentSessions.length > 0 ? qsTr("Recent sessions") : qsTr("No recent sessions")
            color: Style.foreground
            font.bold: true
        }
        Repeater {
            model: page.webSignedIn ? page.recentSessions : []
            Label {
                objectName: "recentSession"
                text: modelData
                textFormat: Text.PlainText
                elide: Text.ElideRight
                Layout.fillWidth: true
                color: Style.foreground
            }
        }
    }
    // Settings for those who look after the program: in a corner, out of
    // the way of a session's steps.
    Button {
        objectName: "productFlags"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 8
        text: qsTr("Product flags")
        onClicked: Quor.flagsOpen()
    }
    // The program's own update: a check on the user's word, the update
    // run's words as it writes them below "upgrade", and the install once a
    // new program is waiting there.
    RowLayout {
        id: updates
        objectName: "updates"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 8
        property string words: ""
        property bool waiting: false
        property bool ended: false
        readonly property string status: ended && !waiting ? qsTr("No update available") : plain(words)

        // The run's words without their markup.
        function plain(text) { return String(text).replace(/^\[[^\]]*\]/, "").replace(/<[^>]*>/g, "") }
        // A removed key comes as null or an empty object.
        function text(value) { return typeof value === "string" || typeof value === "number" ? String(value) : "" }
        function check() {
            updates.ended = false
            node.callHandler("new.upgrade_check", 0)
        }
        function install() { if (updates.waiting) node.callHandler("new.upgrade", true) }

        Component.onCompleted: {
            node.notifyAdd("upgrade.status", function (changed, value) { updates.words = text(value) })
            node.notifyAdd("upgrade.full", function (changed, value) { updates.waiting = text(value) !== "" })
            node.notifyAdd("upgrade.finished", function (changed, value) { updates.ended = text(value) === "1" })
        }

        Button {
            objectName: "checkUpdates"
            text: qsTr("Check for updates")
            onClicked: updates.check()
        }
        Label {
            objectName: "updateStatus"
            visible: text !== ""
            text: updates.status
            textFormat: Text.PlainText
            color: Style.foreground
        }
        Button {
            objectName: "installUpdate"
            text: qsTr("Install update and restart")
            enabled: updates.waiting
            onClicked: updates.install()
        }
    }
    // The shortcuts of the page's buttons, none of a text field's keys.
    Shortcut { sequence: "Alt+G"; onActivated: if (page.signedIn) page.requestCode() }
    Shortcut { sequence: "Alt+N"; onActivated: page.connectTo(joinField.text) }
    Shortcut { sequence: "Escape"; enabled: page.joining; onActivated: page.cancelJoin() }
    Shortcut { sequence: "Ctrl+Shift+F"; onActivated: Quor.flagsOpen() }
    Shortcut { sequence: "Ctrl+U"; onActivated: updates.check() }
    // A text field keeps Ctrl+U for itself where X11's keys rule (it
    // deletes the line), so the page's fields hand it to the update check.
    function updateKeyIn(event) {
        if (event.key !== Qt.Key_U || event.modifiers !== Qt.ControlModifier) return
        updates.check()
        event.accepted = true
    }
    Shortcut { sequence: "Ctrl+I"; enabled: updates.waiting; onActivated: updates.install() }
}
