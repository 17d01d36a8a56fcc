import QtQuick 2.1
import QtQuick.Controls 2.15
import QuorLumvar 1.0
import XMLDLGdialogs 1.0

XMLDLGdialog {
	results:'eos_form'
	width: QuorApp.pps(240*xml2qmlFaktor)
	height: QuorApp.pps(200*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]Session ended')
	title: srcTitle
XMLDLGstatic {
	 id:ctl_4095
	width: QuorApp.pps(100*xml2qmlFaktor)
	height: QuorApp.pps(10*xml2qmlFaktor)
	x: QuorApp.pps(5*xml2qmlFaktor)
	y: QuorApp.pps(5*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]Left')
	title: srcTitle
	align:"left"
}
XMLDLGstatic {
	 id:ctl_4096
	property string srcTitle : qsTr('[output=html]Centred')
	title: srcTitle
	align:"center"
}
XMLDLGstatic {
	 id:ctl_4097
	property string srcTitle : qsTr('[output=html]Icon: right')
	title: srcTitle
	align:"right"
}
XMLDLGedit {
	 id:ctl_20
	width: QuorApp.pps(200*xml2qmlFaktor)
	height: QuorApp.pps(12*xml2qmlFaktor)
	x: QuorApp.pps(5*xml2qmlFaktor)
	y: QuorApp.pps(20*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]Your comment')
	title: srcTitle
	function save() {storeData('comment', title);}
	onTitleChanged: save()
	Component.onCompleted: save()
}
XMLDLGtextarea {
	 id:ctl_21
	property string srcTitle : qsTr('[output=html]Notes')
	title: srcTitle
	function save() {storeData('notes', title);}
	onTitleChanged: save()
	Component.onCompleted: save()
}
XMLDLGedit {
	 id:ctl_22
	property string srcTitle : qsTr('[output=html]')
	title: srcTitle
}
XMLDLGcheck {
	 id:ctl_4098
	property string srcTitle : qsTr('[output=html]I agree')
	title: srcTitle
	checked:true
	function save() {storeData('agree', checked?'true':'false');}
	onCheckedChanged: save()
	Component.onCompleted: save()
}
XMLDLGcheck {
	 id:ctl_4099
	property string srcTitle : qsTr('[output=html]Unticked')
	title: srcTitle
	checked:false
}
XMLDLGcombobox {
	 id:ctl_30
	values:['good','bad','ugly']
	selected:1
	function save() {storeData('rating', ''+selected);}
	onSelectedChanged: save()
	Component.onCompleted: save()
}
XMLDLGcombobox {
	 id:ctl_31
	values:['one','two']
	selected:0
}
XMLDLGbutton {
	 id:ctl_4100
	property string srcTitle : qsTr('[output=html]More')
	title: srcTitle
}
XMLDLGbutton {
	 id:ctl_1
	property string srcTitle : qsTr('[output=html]OK')
	title: srcTitle
	onClicked: {
doneDialog(true);
closeDialog();
}
}
XMLDLGbutton {
	 id:ctl_2
	property string srcTitle : qsTr('[output=html]Cancel')
	title: srcTitle
	onClicked: {
closeDialog();
}
}
}