import QtQuick 2.15
import "../common"
import "names.js" as Names

// The session's file transfers, on the session's node: the handlers that
// the file-transfer plug-in calls (the files to send, the receiving side's
// questions, the end of each run) and the runs it publishes under
// "filexfer.run", one row each in runs, in words a user reads. What the
// peer named is shown as text only; a received name with characters that
// do not show as themselves is refused before its files reach the folder.
QtObject {
    id: transfers
    property var node
    // key ("id_<n>"), name, sending, percent, detail, finished, line,
    // folder, note, cancelling.
    property ListModel runs: ListModel {}
    // Runs still going; the clock ticks only while there are some.
    property int active: 0
    property int finishedCount: 0
    // Per run: the progress samples the speed is taken from, why the run
    // was refused here, and whether the user cleared it from the list.
    property var samples: ({})
    property var refused: ({})
    property var dismissed: ({})
    // Windows without a parent, held until answered (see Messages).
    property var windows: []
    property Component chooserComponent: Component { SendFilesWindow {} }
    property Component questionComponent: Component { TransferQuestion {} }
    property Component boxComponent: Component { MessageBox {} }
    property Timer clock: Timer {
        interval: 1000
        repeat: true
        running: transfers.active > 0
        onTriggered: transfers.refresh()
    }

    function keep(window) {
        windows.push(window)
        return window
    }
    function drop(window) {
        var at = windows.indexOf(window)
        if (at >= 0) windows.splice(at, 1)
        window.destroy()
    }
    // Asks with buttons [{action, text, key}]; answered(action, checked)
    // once, with closedAction when the window closes unanswered.
    function ask(text, buttons, closedAction, checkboxText, answered) {
        var window = keep(questionComponent.createObject(null, {text: text, buttons: buttons,
                                                                closedAction: closedAction,
                                                                checkboxText: checkboxText || ""}))
        window.answered.connect(function (action, checked) {
            answered(action, checked)
            drop(window)
        })
    }
    function chooseFolder(folder, answered) {
        var window = keep(chooserComponent.createObject(null, {folderOnly: true, initial: String(folder || "")}))
        window.chosen.connect(function (paths) {
            answered(paths.length ? paths[0] : "")
            drop(window)
        })
    }

    // "run.id_<n>" names the run "id_<n>" below "filexfer.run".
    function keyOf(transferId) { return String(transferId || "").replace(/^run\./, "") }
    function rowOf(key) {
        for (var i = 0; i < runs.count; ++i)
            if (runs.get(i).key === key) return i
        return -1
    }
    function runState(key) {
        var run = node.state("filexfer.run." + key)
        return typeof run === "object" && run !== null ? run : null
    }
    // The name below the folder the run writes to: what the peer chose.
    function receivedName(run) {
        var file = String(run.progress && run.progress.file ? run.progress.file : "")
        var folder = String(run.destination || "")
        if (folder !== "" && file.indexOf(folder + "/") === 0) return file.substring(folder.length + 1)
        return Names.lastName(file)
    }

    function sizeText(bytes) {
        if (bytes < 1024) return qsTr("%1 B").arg(Math.round(bytes))
        if (bytes < 1024 * 1024) return qsTr("%1 KB").arg((bytes / 1024).toFixed(1))
        if (bytes < 1024 * 1024 * 1024) return qsTr("%1 MB").arg((bytes / 1024 / 1024).toFixed(1))
        return qsTr("%1 GB").arg((bytes / 1024 / 1024 / 1024).toFixed(1))
    }
    function timeText(seconds) {
        if (seconds < 60) return qsTr("about %1 s left").arg(Math.max(1, Math.round(seconds)))
        if (seconds < 3600) return qsTr("about %1 min left").arg(Math.round(seconds / 60))
        return qsTr("about %1 h %2 min left").arg(Math.floor(seconds / 3600)).arg(Math.round(seconds / 60) % 60)
    }
    // Bytes per millisecond over the last few seconds of the run's
    // progress, so that a stall shows as a falling speed.
    function speedOf(key, done) {
        var now = Date.now()
        var kept = samples[key] || []
        if (kept.length === 0 || kept[kept.length - 1].done !== done) kept.push({at: now, done: done})
        while (kept.length > 2 && now - kept[1].at > 5000) kept.shift()
        samples[key] = kept
        var first = kept[0]
        return now > first.at ? (done - first.done) / (now - first.at) : 0
    }

    // The plug-in's stop reasons, as this side's user reads them.
    function reasonText(code, sending) {
        switch (code) {
        case "Unable to create file.":
            return sending ? qsTr("the other side could not create the file")
                           : qsTr("a file name from the other side was refused, or the file could not be created")
        case "Unable to create directory.":
            return sending ? qsTr("the other side could not create a folder")
                           : qsTr("a folder name from the other side was refused, or the folder could not be created")
        case "Unable to read file.": return qsTr("a file could not be read")
        case "Unable to write file.": return qsTr("a file could not be written")
        case "File Transfer is disabled.": return qsTr("file transfer is turned off")
        case "Invalid message was received.": return qsTr("the other side sent something this side does not understand")
        case "invalid_md5": return qsTr("the data arrived damaged")
        case "notransfer":
        case "allfull": return qsTr("the other side takes no more transfers now")
        }
        return qsTr("error %1").arg(code)
    }
    function endLine(key, run, sending, name) {
        if (refused[key]) return refused[key]
        var code = String(run.code || "")
        var nice = String(run.code_nice || "")
        if (code === "User aborted operation.") return qsTr("Transfer cancelled")
        if (code !== "") return qsTr("Transfer failed: %1").arg(nice !== "" ? nice : reasonText(code, sending))
        if (sending && String(run.remote || "") === "cancel") return qsTr("Transfer cancelled")
        // A receiving run that ends cancelled without a reason could not
        // move its files into the folder.
        if (!sending && run.options && Number(run.options.cancel) === 1)
            return qsTr("Transfer failed: the received files could not be moved into %1")
                .arg(Names.shown(run.destination || ""))
        if (!sending) return qsTr("Received %1").arg(name)
        // Files it could not read and links, which the sender names in chat.
        var skipped = Number(run.skipped) || 0
        return skipped > 0 ? qsTr("Sent %1, %2 skipped").arg(name).arg(skipped) : qsTr("Sent %1").arg(name)
    }
    function detailText(key, run, sending, done, size) {
        var status = String(run.status || "")
        if (status === "finalize") return qsTr("Saving the received files")
        if (status === "done_net") return qsTr("Finishing")
        if (done <= 0) return sending ? qsTr("Waiting for the other side") : qsTr("Starting")
        var parts = [qsTr("%1 %").arg(size > 0 ? Math.floor(done * 100 / size) : 0)]
        var speed = speedOf(key, done)
        if (speed > 0) {
            parts.push(qsTr("%1/s").arg(sizeText(speed * 1000)))
            if (size > done) parts.push(timeText((size - done) / speed / 1000))
        }
        return parts.join("  ·  ")
    }

    function update(key, run) {
        var sending = String(run.type || "") === "send"
        var progress = run.progress || {}
        var size = Number(progress.size) || 0
        var done = Number(progress.done) || 0
        var finished = String(run.status || "") === "done"
        var received = sending ? "" : receivedName(run)
        // The receiving side stops what it cannot show as it is; the files
        // wait in the run's work folder and go with the cancel.
        if (!sending && !refused[key] && Names.hasHidden(received)) {
            refused[key] = qsTr("Transfer refused: the file name %1 has characters that are not allowed")
                .arg(Names.shown(received))
            if (!finished) cancel(key)
        }
        var name = Names.shown(sending ? Names.lastName(progress.file || "") : Names.lastName(received))
        var row = {
            key: key,
            name: name,
            sending: sending,
            percent: finished ? 100 : (size > 0 ? Math.min(100, Math.floor(done * 100 / size)) : 0),
            detail: finished ? "" : detailText(key, run, sending, done, size),
            finished: finished,
            line: finished ? endLine(key, run, sending, name) : "",
            folder: sending ? "" : Names.shown(run.destination || "")
        }
        var at = rowOf(key)
        if (at < 0) {
            row.note = ""
            row.cancelling = false
            runs.append(row)
        } else {
            runs.set(at, row)
        }
    }
    function refresh() {
        var all = node.state("filexfer.run")
        if (typeof all === "object" && all !== null) {
            var keys = Object.keys(all).sort()
            for (var i = 0; i < keys.length; ++i)
                if (!dismissed[keys[i]] && typeof all[keys[i]] === "object" && all[keys[i]] !== null)
                    update(keys[i], all[keys[i]])
        }
        var going = 0
        var ended = 0
        for (var j = 0; j < runs.count; ++j) {
            if (runs.get(j).finished) ++ended
            else ++going
        }
        active = going
        finishedCount = ended
    }

    // The run's own stop; its end shows when the plug-in has it.
    function cancel(key) {
        var at = rowOf(key)
        if (at >= 0) runs.setProperty(at, "cancelling", true)
        node.callHandler("filexfer.run." + key + ".cancel", undefined, function () {}, function () {})
    }
    function cancelNewest() {
        for (var i = runs.count - 1; i >= 0; --i)
            if (!runs.get(i).finished && !runs.get(i).cancelling) return cancel(runs.get(i).key)
    }
    // Finished runs leave the list, and the plug-in lets them go.
    function clearFinished() {
        for (var i = runs.count - 1; i >= 0; --i) {
            var row = runs.get(i)
            if (!row.finished) continue
            dismissed[row.key] = true
            node.callHandler("filexfer.run." + row.key + ".clear", undefined, function () {}, function () {})
            runs.remove(i)
        }
        refresh()
    }
    function noteFor(key, text) {
        refresh()
        var at = rowOf(key)
        if (at >= 0) runs.setProperty(at, "note", text)
    }

    Component.onCompleted: {
        // A change below the runs names the child: they are read again,
        // once for all the changes that came together.
        node.notifyAdd("filexfer.run", function () { Qt.callLater(transfers.refresh) })

        // The files to send: each chosen path under a key of its own that
        // begins with "_", in the order given; none when cancelled.
        node.handlerAdd("select_file_multi", function (question, reply) {
            var window = keep(chooserComponent.createObject(null, {}))
            window.chosen.connect(function (paths) {
                var answer = {}
                for (var i = 0; i < paths.length; ++i) answer["_" + ("00000" + i).slice(-6)] = paths[i]
                reply.set(answer)
                drop(window)
            })
        })
        // The received files are in: they go where the run was told,
        // unless their names were refused here.
        node.handlerAdd("filexfer.transfer_done", function (question) {
            var key = keyOf(question.transfer_id)
            var run = runState(key)
            if (run && !refused[key] && Names.hasHidden(receivedName(run)))
                refused[key] = qsTr("Transfer refused: the file name %1 has characters that are not allowed")
                    .arg(Names.shown(receivedName(run)))
            Qt.callLater(transfers.refresh)
            return refused[key] ? {action: "cancel"} : {}
        })
        // Files whose names were taken in the folder were saved under new
        // ones; the plug-in joins them, escaped, with "</br>".
        node.handlerAdd("filexfer.transfer_done_saved", function (question) {
            var names = String(question["%1"] || "").split("</br>").filter(function (name) { return name !== "" })
            noteFor(keyOf(question.transfer_id),
                    qsTr("Saved under a new name, as the folder had a file of that name: %1")
                        .arg(names.map(function (name) { return Names.shown(Names.unescaped(name)) }).join(", ")))
            return {}
        })
        node.handlerAdd("filexfer.transfer_done_saved_", function (transferId) {
            Qt.callLater(transfers.refresh)
            return {}
        })
        node.handlerAdd("transfer_completed_notify", function (notice) {
            Qt.callLater(transfers.refresh)
            return {}
        })

        // The receiving side's questions, answered with the plug-in's
        // action names.
        node.handlerAdd("retry_file_create", function (question, reply) {
            var name = Names.shown(Names.lastName(Names.unescaped(question.folder_name || "")))
            ask(qsTr("The file %1 could not be created: %2").arg(name).arg(Names.shown(question.error || "")),
                [{action: "retry", text: qsTr("Retry"), key: "R"}, {action: "skip", text: qsTr("Skip"), key: "S"},
                 {action: "cancel", text: qsTr("Cancel"), key: "C"}],
                "cancel", "", function (action) { reply.set(action) })
        })
        // Closing keeps both files: nothing the user had is lost.
        node.handlerAdd("filexfer.retry_file_move", function (question, reply) {
            ask(qsTr("The folder already has a file named %1.").arg(Names.shown(Names.lastName(question.file_name || ""))),
                [{action: "save", text: qsTr("Keep both"), key: "K"}, {action: "replace", text: qsTr("Replace"), key: "P"},
                 {action: "cancel", text: qsTr("Cancel"), key: "C"}],
                "save", qsTr("Do the same for the other files of this transfer"),
                function (action, checked) { reply.set({action: action, checkbox: checked ? "true" : "false"}) })
        })
        node.handlerAdd("change_destination_folder", function (question, reply) {
            chooseFolder(question.folder, function (folder) { reply.set(folder) })
        })
        node.handlerAdd("change_destination_sync", function (question, reply) {
            chooseFolder(question.destination, function (folder) { reply.set(folder) })
        })
        // "retry" lets the user pick another folder; anything else gives up.
        node.handlerAdd("change_destination_access", function (question, reply) {
            ask(qsTr("The received files cannot be saved in the download folder: it cannot be written to."),
                [{action: "retry", text: qsTr("Choose a folder"), key: "F"},
                 {action: "cancel", text: qsTr("Cancel"), key: "C"}],
                "cancel", "", function (action) { reply.set(action) })
        })
        node.handlerAdd("change_destination_size", function (question, reply) {
            ask(qsTr("The download folder is running out of free space."),
                [{action: "continue", text: qsTr("Continue anyway"), key: "O"},
                 {action: "retry", text: qsTr("Choose a folder"), key: "F"},
                 {action: "cancel", text: qsTr("Cancel"), key: "C"}],
                "cancel", "", function (action) { reply.set(action) })
        })
        // The file manager's own messages; "message.async" itself is the
        // session's (Messages), and "message.remote" goes to the peer's.
        node.handlerAdd("filexfer.message.async", function (message, reply) {
            var window = keep(boxComponent.createObject(null, {message: message}))
            window.answered.connect(function (action) {
                reply.set({action: action})
                drop(window)
            })
        })
        refresh()
    }
    Component.onDestruction: {
        for (var i = 0; i < windows.length; ++i) windows[i].destroy()
    }
}
