#!/usr/bin/perl
# Installs the program from the unpacked update beside this script: copies
# every file of this folder into the installation folder that
# conf_static/installer.txt names (DefaultDirName), each by a temporary
# name and a rename, so that a running copy and files linked elsewhere are
# never written through; then has the installed program finish its
# installation (--setup-done) and, without /NOEXEC, starts it for the user
# (--setup-done-user). The exit status is the installation's: 0 when it is
# complete. Core modules only.
use strict;
use warnings;
use File::Basename qw(dirname);
use File::Copy qw(copy);
use File::Find qw(find);
use File::Path qw(make_path);
use File::Spec;
use POSIX qw(setsid _exit);

my $program = 'quorlumvar';
my $default_target = '/opt/Quor Lumvar';

my $source = File::Spec->rel2abs(dirname(__FILE__));
my %switches = map { $_ => 1 } grep { m{^/} } @ARGV;

# The query-style pairs of the installer file, decoded.
sub installer_pairs {
  my ($path) = @_;
  my %pairs;
  open(my $in, '<', $path) or return %pairs;
  local $/;
  my $text = <$in> // '';
  close($in);
  $text =~ s/[\r\n]+\z//;
  for my $pair (split /&/, $text) {
    my ($key, $value) = split /=/, $pair, 2;
    next unless defined $key && length $key;
    $value //= '';
    for ($key, $value) {
      tr/+/ /;
      s/%([0-9A-Fa-f]{2})/chr(hex($1))/ge;
    }
    $pairs{$key} = $value;
  }
  return %pairs;
}

my %installer = installer_pairs("$source/conf_static/installer.txt");
my $target = $installer{DefaultDirName} // '';
$target = $default_target if $target eq '';
if ($target !~ m{^/} || $target =~ m{(?:^|/)\.\.(?:/|$)}) {
  print STDERR "install.pl: not an absolute installation folder: $target\n";
  exit 2;
}

make_path($target, { mode => 0700 }) unless -d $target;
my $failed = 0;
find({ no_chdir => 1, wanted => sub {
  my $path = $File::Find::name;
  my $relative = File::Spec->abs2rel($path, $source);
  return if $relative eq '.';
  my $into = "$target/$relative";
  if (-l $path) {
    # Nothing outside the package is taken along.
    return;
  }
  if (-d $path) {
    make_path($into, { mode => 0700 }) unless -d $into;
    return;
  }
  my $mode = (stat($path))[2] & 0700;
  my $temporary = dirname($into) . "/.install.$$." . int(rand(1e9));
  if (copy($path, $temporary) && chmod($mode || 0600, $temporary) && rename($temporary, $into)) {
    return;
  }
  print STDERR "install.pl: could not install $relative: $!\n";
  unlink($temporary);
  $failed = 1;
} }, $source);
exit 3 if $failed;

my $installed = "$target/$program";
my $status = system($installed, '--setup-done');
if ($status != 0) {
  print STDERR "install.pl: $installed --setup-done failed: $status\n";
  exit 4;
}

unless ($switches{'/NOEXEC'}) {
  my $pid = fork();
  exit 5 unless defined $pid;
  if ($pid == 0) {
    setsid();
    exec($installed, '--setup-done-user') or _exit(127);
  }
}
exit 0;
