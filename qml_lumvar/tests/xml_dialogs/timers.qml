import QtQuick 2.1
import QtQuick.Controls 2.15
import QuorLumvar 1.0
import XMLDLGdialogs 1.0

XMLDLGdialog {
	property string srcTitle : qsTr('[output=html]Closing')
	title: srcTitle
Timer{
	property int count : 11
	interval: 1000
	running: true; repeat: true
	onTriggered : {
count--;
if (count<0) {
closeDialog();
}
var mytext = ctl_4095.srcTitle;
ctl_4095.title = mytext.replace('%timer%', '' + count);
}
}
XMLDLGstatic {
	 id:ctl_4095
	property string srcTitle : qsTr('[output=html]Closes in %timer% s')
	title: srcTitle
	align:"left"
}
Timer{
	property int count : 11
	interval: 1000
	running: true; repeat: true
	onTriggered : {
count--;
if (count<0) {
doneDialog(true);
closeDialog();
}
var mytext = ctl_1.srcTitle;
ctl_1.title = mytext.replace('%timer%', '' + count);
}
}
XMLDLGbutton {
	 id:ctl_1
	property string srcTitle : qsTr('[output=html]OK (%timer%)')
	title: srcTitle
	onClicked: {
doneDialog(true);
closeDialog();
}
}
Timer{
	property int count : 11
	interval: 1000
	running: true; repeat: true
	onTriggered : {
count--;
if (count<0) {
ctl_7.clicked();
}
var mytext = ctl_40.srcTitle;
ctl_40.title = mytext.replace('%timer%', '' + count);
}
}
XMLDLGstatic {
	 id:ctl_40
	property string srcTitle : qsTr('[output=html]Presses 7 in %timer% s')
	title: srcTitle
	align:"left"
}
XMLDLGbutton {
	 id:ctl_7
	property string srcTitle : qsTr('[output=html]Seven')
	title: srcTitle
}
XMLDLGstatic {
	 id:ctl_41
	property string srcTitle : qsTr('[output=html]No timer')
	title: srcTitle
	align:"left"
}
XMLDLGstatic {
	 id:ctl_42
	property string srcTitle : qsTr('[output=html]No timer')
	title: srcTitle
	align:"left"
}
}