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
    }
    function signOut() {
        page.userName = ""
        page.password = ""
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
        node.callHandler("new.request_code", {grid_conf: grid(), auth: {username: userName, password: password}},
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
            }
            TextField {
                id: passwordField
                objectName: "password"
                placeholderText: qsTr("Password")
                echoMode: TextInput.Password
                onAccepted: page.signIn(userField.text, text)
            }
            Button {
                objectName: "signIn"
                text: qsTr("Sign in")
                onClicked: page.signIn(userField.text, passwordField.text)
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
    // The shortcuts of the page's buttons, none of a text field's keys.
    Shortcut { sequence: "Alt+G"; onActivated: if (page.signedIn) page.requestCode() }
    Shortcut { sequence: "Alt+N"; onActivated: page.connectTo(joinField.text) }
    Shortcut { sequence: "Escape"; enabled: page.joining; onActivated: page.cancelJoin() }
    Shortcut { sequence: "Ctrl+Shift+F"; onActivated: Quor.flagsOpen() }
}
