#!/usr/bin/env bash
# Holds the guide's table of records to the program: every record the
# program can write (each Log call in src/ at a level that is written, and
# each call of a helper that logs its message) must be a row of the table,
# with the same level and the same fields in the same order, and every row
# must be a record the program writes. The table is the one on the lines
# after the guide's marker line. Tests (*_test.cc) and src/testutil/ are not
# the program. A Log call whose level or message it cannot read fails the
# test, so that no record slips past it.
# Exits 77 (skipped) when perl is not installed.
# Usage: records_table_test.sh /path/to/src /path/to/admin.md
set -u

if (( $# != 2 )) || [[ ! -d $1 ]] || [[ ! -f $2 ]]; then
  echo "usage: $0 /path/to/src /path/to/admin.md" >&2
  exit 2
fi
if ! command -v perl >/dev/null 2>&1; then
  echo "SKIP: perl is not installed (Debian package perl-base)"
  exit 77
fi

# The program's sources, by name, so that the output is the same each run.
mapfile -t sources < <(find "$1" -path "$1/testutil" -prune -o \
  -type f \( -name '*.cc' -o -name '*.h' \) ! -name '*_test.cc' -print |
  LC_ALL=C sort)
if (( ${#sources[@]} == 0 )); then
  echo "FAIL no sources under $1"
  exit 1
fi

exec perl - "$2" "${sources[@]}" <<'PERL'
use strict;
use warnings;

my ($guide, @sources) = @ARGV;
my $failures = 0;
sub fail { print "FAIL $_[0]\n"; $failures++; return; }

# A C++ string literal and the text of one or more side by side.
my $lit = qr/"(?:\\.|[^"\\\n])*"/;
sub unquote {
  my ($text) = @_;
  my $out = "";
  while ($text =~ /"((?:\\.|[^"\\\n])*)"/g) {
    $out .= $1 =~ s/\\(.)/$1/gr;
  }
  return $out;
}

# The source with its comments blanked out and its literals kept, line
# breaks and all, so that an offset still tells the line.
sub uncommented {
  my ($code) = @_;
  my $out = "";
  while (length $code) {
    if ($code =~ s/^(R"([^(\s]*)\(.*?\)\2")//s ||  # a raw string
        $code =~ s/^($lit)//s ||
        $code =~ s/^('(?:\\.|[^'\\\n])')//s ||       # a character
        $code =~ s/^([^"'\/R]+|.)//s && $1 ne "/") {
      $out .= $1;
    } elsif ($code =~ s/^(\/[^\n]*)//) {
      $out .= " ";
    } elsif ($code =~ s/^\*(.*?)\*\///s) {
      $out .= ($1 =~ tr/\n//cdr);
    } else {
      $out .= "/";
    }
  }
  return $out;
}
sub lineAt {
  my ($code, $at) = @_;
  return 1 + (substr($code, 0, $at) =~ tr/\n//);
}

# The arguments of the call whose "(" is at $open, split at the commas
# outside brackets and literals; none when the call does not end.
sub callArgs {
  my ($code, $open) = @_;
  my ($depth, $start, @args) = (0, $open + 1);
  pos($code) = $open;
  while ($code =~ /\G(?:($lit)|('(?:\\.|[^'\\\n])')|([({\[])|([)}\]])|(,)|[^"'(){}\[\],]+|.)/gs) {
    if (defined $3) {
      $depth++;
    } elsif (defined $4) {
      $depth--;
      if ($depth == 0) {
        push @args, substr($code, $start, $-[0] - $start);
        return \@args;
      }
    } elsif (defined $5 && $depth == 1) {
      push @args, substr($code, $start, $-[0] - $start);
      $start = $+[0];
    }
  }
  return;
}

# The keys of the attribute list in `args` ({{"key", value}, ...}), in
# order: the literals that open a brace inside the list's braces.
sub attrKeys {
  my ($list) = @_;
  my ($depth, $opened, @keys) = (0, 0);
  while ($list =~ /\G(?:($lit)|(\{)|(\})|\s+|[^"{}\s]+|.)/gs) {
    if (defined $1) {
      push @keys, unquote($1) if $depth == 2 && $opened;
    } elsif (defined $2) {
      $depth++;
    } elsif (defined $3) {
      $depth--;
    }
    $opened = defined $2 || ($opened && !defined $1 && $& =~ /^\s+$/);
  }
  return @keys;
}

# The messages of an argument: literals, or a choice between literals.
sub messagesOf {
  my ($arg) = @_;
  $arg =~ s/^\s+|\s+$//g;
  return (unquote($arg)) if $arg =~ /^(?:$lit\s*)+$/;
  return (unquote($1), unquote($2))
      if $arg =~ /^[\w.>()!-]+\s*\?\s*((?:$lit\s*)+):\s*((?:$lit\s*)+)$/;
  return;
}

# The levels in their order, and the lowest one written, from base/log.h.
my ($logHeader) = grep { m{(^|/)base/log\.h$} } @sources;
defined $logHeader or die "no base/log.h among the sources\n";
my $header = do { local (@ARGV, $/) = ($logHeader); <> };
$header =~ /enum class Level \{([^}]*)\}/
    or die "$logHeader: no enum class Level\n";
my @levels = map { s/\s//gr } split /,/, $1;
my %rank = map { $levels[$_] => $_ } 0 .. $#levels;
$header =~ /kMinLevel = Level::(\w+)/ or die "$logHeader: no kMinLevel\n";
my $minRank = $rank{$1};

my (%code, %helpers, %methods, %helperBodies);
# Helpers that log their first argument, a message, at a fixed level: one
# of a .cc file (startFailed) is called in that file, one of a header (a
# Logger method) anywhere after "." or "->".
for my $file (@sources) {
  my $code = $code{$file} = uncommented(do { local (@ARGV, $/) = ($file); <> });
  while ($code =~ /\b(\w+)\s*\(\s*(?:const\s+)?std::string(?:_view)?\s*&?\s*(\w+)\s*,[^()]*\)\s*(?:const\s*)?\{\s*((?:base::)?Log)\s*\(\s*(?:base::)?Level::(\w+)\s*,\s*\2\s*,/g) {
    my ($name, $helper) = ($1, { level => $4 });
    $helperBodies{$file}{ $-[3] } = 1;
    if ($file =~ /\.h$/) {
      $methods{$name} = $helper;
    } else {
      $helpers{$file}{$name} = $helper;
    }
  }
}

my %logged;  # message => { levels => { LEVEL => [where] }, fields => { "a,b" => [where] } }
my $calls = 0;
sub logged {
  my ($msgs, $level, $rest, $where) = @_;
  exists $rank{$level} or return fail("$where: an unknown level, $level");
  return if $rank{$level} < $minRank;  # never written
  my $keys = join ",", attrKeys(join ",", @$rest);
  $calls++;
  for my $msg (@$msgs) {
    push @{ $logged{$msg}{levels}{ uc $level } }, $where;
    push @{ $logged{$msg}{fields}{$keys} }, $where;
  }
}

for my $file (@sources) {
  my $code = $code{$file};
  my %local = %{ $helpers{$file} // {} };
  # The logger itself passes its callers' messages on.
  my $logger = $file =~ m{(^|/)base/log\.(?:h|cc)$};
  while (!$logger && $code =~ /(?<![\w.>:])(?:base::)?Log\s*\(/g) {
    # The body of a helper: its callers are read below.
    next if $helperBodies{$file}{ $-[0] };
    my $where = "$file:" . lineAt($code, $-[0]);
    my $args = callArgs($code, $+[0] - 1);
    my ($levelArg, $msgArg, @rest) = $args ? @$args : ();
    my ($level) = ($levelArg // "") =~ /^\s*(?:base::)?Level::(\w+)\s*$/;
    my @msgs = defined $msgArg ? messagesOf($msgArg) : ();
    if (!defined $level || !@msgs) {
      fail("$where: cannot read the level and message of this Log call");
      next;
    }
    logged(\@msgs, $level, \@rest, $where);
  }
  my @calls = (map { [$_, $local{$_}, qr/(?<![\w:.>])\Q$_\E\s*\(/] } sort keys %local);
  push @calls, map { [$_, $methods{$_}, qr/(?:\.|->)\s*\Q$_\E\s*\(/] } sort keys %methods
      unless $logger;
  for my $call (@calls) {
    my ($name, $helper, $pattern) = @$call;
    while ($code =~ /$pattern/g) {
      my $where = "$file:" . lineAt($code, $-[0]);
      my $args = callArgs($code, $+[0] - 1);
      my ($msgArg, @rest) = $args ? @$args : ();
      next if defined $msgArg && $msgArg =~ /\bstd::string/;  # its definition
      my @msgs = defined $msgArg ? messagesOf($msgArg) : ();
      if (!@msgs) {
        fail("$where: cannot read the message of this call of $name");
        next;
      }
      logged(\@msgs, $helper->{level}, \@rest, $where);
    }
  }
}

# The table: the lines that start with "|" after the marker line, the
# first two being its heading and its rule. Cells: the message in
# backticks, the level, the fields: their names in backticks, in order;
# a record written with other fields in some place has each list apart,
# separated by ";".
open my $doc, "<", $guide or die "$guide: $!\n";
my ($marked, @rows) = (0);
while (my $line = <$doc>) {
  if (!$marked) {
    $marked = $line =~ /^<!-- records: /;
    next;
  }
  last unless $line =~ /^\|/;
  push @rows, [$line, $.];
}
close $doc;
if (!$marked || @rows <= 2) {
  fail("$guide has no table on the lines after its \"<!-- records: \" line");
  exit 1;
}
splice @rows, 0, 2;

my %listed;
for my $row (@rows) {
  my ($line, $number) = @$row;
  chomp $line;
  my (undef, $msgCell, $levelCell, $fieldsCell) =
      map { s/^\s+|\s+$//gr } split /(?<!\\)\|/, $line;
  if (!defined $fieldsCell || $msgCell !~ /^`([^`]+)`$/) {
    fail("$guide:$number: a row whose first cell is not one message in backticks");
    next;
  }
  my $msg = $1;
  if (exists $listed{$msg}) {
    fail("$guide:$number: \"$msg\" is listed twice (also on line $listed{$msg}{line})");
    next;
  }
  my %fields = map { join(",", /`([a-z_]+)`/g) => 1 } split /;/, $fieldsCell;
  $listed{$msg} = { line => $number, level => $levelCell, fields => \%fields };
}

for my $msg (sort keys %logged) {
  my %levels = %{ $logged{$msg}{levels} };
  my @where = map { @$_ } values %levels;
  my $level = join "/", sort keys %levels;
  if (!exists $listed{$msg}) {
    fail("not in the table of $guide: \"$msg\" ($level; " . join(", ", sort @where) . ")");
    next;
  }
  my $row = $listed{$msg};
  if ($level ne $row->{level}) {
    fail("\"$msg\": the table (line $row->{line}) says $row->{level}, the program logs $level");
  }
  for my $keys (sort keys %{ $logged{$msg}{fields} }) {
    next if $row->{fields}{$keys};
    fail("\"$msg\": logged with the fields [$keys] (" .
         join(", ", @{ $logged{$msg}{fields}{$keys} }) .
         "), which the table (line $row->{line}) does not list");
  }
  for my $keys (sort keys %{ $row->{fields} }) {
    next if $logged{$msg}{fields}{$keys};
    fail("\"$msg\": the table (line $row->{line}) lists the fields [$keys]," .
         " which no call of the program logs it with");
  }
}
for my $msg (sort { $listed{$a}{line} <=> $listed{$b}{line} } keys %listed) {
  next if exists $logged{$msg};
  fail("listed on line $listed{$msg}{line} of $guide but never logged: \"$msg\"");
}

exit 1 if $failures;
printf "PASS the %d records that the program writes (%d calls) and the %d rows of the table agree: message, level, fields\n",
    scalar(keys %logged), $calls, scalar(keys %listed);
PERL
