#!/bin/sh
# The product's main job on the embedded SQLite directory, start to end: on a fresh directory in a
# temporary folder, initialize security, define a Payroll ACD with roles, map principals and a
# group to them, give privileges, protect the salary table with an ACL of grants and a deny,
# switch access security on, and ask who may do what, and why. Then a payroll file (FADS) whose
# amount column only managers may read, exported to an archive, imported under another name and
# put under the Payroll ACD again (an archive carries no ACD).
#
#   scripts/demo.sh                 uses ./build/qx7sec (./dev main builds it first)
#   QX7SEC=/path/to/qx7sec scripts/demo.sh
set -eu

qx7sec=${QX7SEC:-$(dirname "$0")/../build/qx7sec}
# Absolute, so that the demo may work inside its temporary folder.
qx7sec=$(cd "$(dirname "$qx7sec")" && pwd)/$(basename "$qx7sec")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# Prints a command as it would be typed, quoting the words that hold blanks or a '*'.
show() {
  line='$ qx7sec'
  for word in "$@"; do
    case $word in
      *" "* | *"*"*) line="$line \"$word\"" ;;
      *) line="$line $word" ;;
    esac
  done
  echo
  echo "$line"
}
# Shows a command, then runs it on the demo's directory file.
step() {
  show "$@"
  "$qx7sec" --dir "$work/qx7sec.db" "$@"
}
# The same for a check, whose exit code (0 granted, 1 denied) is part of the answer.
ask() {
  show "$@"
  status=0
  "$qx7sec" --dir "$work/qx7sec.db" "$@" || status=$?
  [ "$status" -le 1 ] || exit "$status"
  echo "(exit $status)"
}

echo "== Security is initialized by admin, who administers the default ACD"
step --as admin init

echo
echo "== A Payroll ACD with three roles"
step --as admin acd create Payroll --desc "Payroll department"
step --as admin role add Payroll Clerk --desc "Enters salaries"
step --as admin role add Payroll Auditor --desc "Reads salaries"
step --as admin role add Payroll Temp --desc "Temporary staff"

echo
echo "== Principals and a group mapped to the roles"
step --as admin map add Payroll Clerk alice
step --as admin map add Payroll Clerk dave
step --as admin map add Payroll Auditor bob
step --as admin map add Payroll Temp contractors --group --desc "Agency staff"
step --as admin map list Payroll

echo
echo "== Privileges: clerks hold 1 and 2, auditors 3"
step --as admin priv set Payroll Clerk --grant 1,2
step --as admin priv set Payroll Auditor --grant 3

echo
echo "== The salary table's ACL: clerks read and update, auditors read, temporary staff never update"
step --as admin acl set T PAY salaries --acd Payroll --desc "Salary table" \
  --grant Clerk=Rd,Up --grant Auditor=Rd --deny Temp=Up

echo
echo "== Access and privilege security on"
step --as admin state set --access on --privileges on

echo
echo "== Who may do what"
ask --as alice check T PAY salaries Rd,Up
ask --as bob check T PAY salaries Rd
ask --as bob check T PAY salaries Up
ask --as dave --group contractors check T PAY salaries Up
ask --as carol check T PAY salaries Rd
ask --as bob priv check Payroll 3
ask --as alice priv check Payroll 3

echo
echo "== Why dave, a clerk who also works through the agency, may not update the salaries"
step --as dave --group contractors why T PAY salaries Rd,Up

echo
echo "== A payroll file (FADS) governed by Payroll: managers join, an officer keeps the file"
step --as admin role add Payroll Manager --desc "Approves salaries"
step --as admin role add Payroll Officer --desc "Keeps the payroll file"
step --as admin map add Payroll Manager erin
step --as admin map add Payroll Officer admin
step --as admin fads create PAY.PAYROLL --acd Payroll --desc "Payroll file"
step --as admin acl set '*' PAY PAYROLL --grant Clerk=Rd --grant Manager=Rd --grant Officer=Rd,Up

echo
echo "== Its salaries table is readable by clerks and managers, the amount column by managers only"
step --as admin fads table add PAY.PAYROLL salaries
step --as admin fads column add PAY.PAYROLL salaries amount
step --as admin fads acl set PAY.PAYROLL salaries --grant Clerk=Rd --grant Manager=Rd
step --as admin fads acl set PAY.PAYROLL salaries amount --grant Manager=Rd
step --as admin fads show PAY.PAYROLL

echo
echo "== Who may read the salaries and their amounts"
ask --as alice fads check PAY.PAYROLL salaries Rd
ask --as alice fads check PAY.PAYROLL salaries amount Rd
ask --as erin fads check PAY.PAYROLL salaries amount Rd

echo
echo "== Why alice, a clerk, may not read the amounts"
step --as alice fads why PAY.PAYROLL salaries amount Rd

echo
echo "== The payroll file to an archive, and back under another name (the password from QX7SEC_PASSWORD)"
cd "$work"
QX7SEC_PASSWORD=demo-archive-password
export QX7SEC_PASSWORD
step --as admin export PAY.PAYROLL payroll.xml
step --as admin import payroll.xml PAY.PAYCOPY
step info payroll.xml
step --as admin fads acl show PAY.PAYCOPY salaries amount

echo
echo "== The archive carries no ACD: the copy is governed by (Default), which lacks Payroll's roles;"
echo "   put under Payroll, as the original is, its entries match again"
step --as admin acl set '*' PAY PAYCOPY --acd Payroll --grant Clerk=Rd --grant Manager=Rd --grant Officer=Rd,Up
ask --as erin fads check PAY.PAYCOPY salaries amount Rd
ask --as alice fads check PAY.PAYCOPY salaries amount Rd
