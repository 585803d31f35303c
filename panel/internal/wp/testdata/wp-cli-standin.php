<?php
// Stands in for wp-cli.phar: records how it was run (arguments, standard
// input, working folder, php.ini) and then acts out the command it was given.
$args = array_slice($argv, 1);
$stdin = '';
foreach ($args as $arg) {
    if (strncmp($arg, '--prompt=', 9) === 0) {
        $stdin = (string) fgets(STDIN);
    }
}
$log = getenv('WP_STANDIN_LOG');
if ($log) {
    file_put_contents($log, json_encode([
        'args' => $args,
        'stdin' => $stdin,
        'cwd' => getcwd(),
        'phprc' => getenv('PHPRC'),
        'display_errors' => ini_get('display_errors'),
    ]) . "\n", FILE_APPEND);
}
$rest = array_values(array_filter($args, function ($arg) {
    return strncmp($arg, '--path=', 7) !== 0 && $arg !== '--skip-packages' && $arg !== '--allow-root';
}));
$command = $rest[0] ?? '';
switch ($command) {
    case 'plugin':
        if (($rest[1] ?? '') === 'list') {
            echo "PHP Warning:  Undefined variable \$x in /site/wp-content/plugins/odd/odd.php on line 3\n";
            echo json_encode([
                ['name' => 'akismet', 'title' => 'Akismet', 'status' => 'active', 'version' => '5.3'],
                ['name' => 'odd', 'title' => null, 'status' => 'inactive', 'version' => false],
                ['name' => 'num', 'title' => 'Num', 'status' => 'must-use', 'version' => 5],
                ['name' => 'net', 'title' => true, 'status' => 'active-network', 'version' => 5.2],
            ]) . "\n";
            exit(0);
        }
        if (($rest[2] ?? '') === 'failing') {
            fwrite(STDERR, "Warning: first\nError: one\nnoise\n  Error: the later one  \nmore noise\n");
            exit(1);
        }
        echo "Success: Plugin '" . ($rest[2] ?? '') . "' " . $rest[1] . "d.\n";
        exit(0);
    case 'empty':
        echo "  \n";
        exit(0);
    case 'garbage':
        echo "not json\n";
        exit(0);
    case 'fail':
        fwrite(STDERR, "Warning: first\nError: one\nnoise\n  Error: the later one  \nmore noise\n");
        exit((int) ($rest[1] ?? 1));
    case 'long':
        fwrite(STDERR, str_repeat('x', 2000));
        exit(1);
    case 'database':
        fwrite(STDERR, "<h1>Error establishing a database connection</h1>\n");
        exit(1);
    case 'lines':
        for ($i = 1; $i <= 30; $i++) {
            echo "line $i\r\n";
            if ($i % 5 === 0) {
                echo "\n   \n";
            }
            fwrite(STDERR, $i === 30 ? "Error: at the end\n" : '');
        }
        exit(1);
    case 'count':
        for ($i = 1; $i <= 30; $i++) {
            echo "line $i\n";
        }
        exit(1);
    case 'hex':
        echo '0123456789abcdef';
        fwrite(STDERR, 'err');
        exit(3);
    case 'sleep':
        echo "sleeping\n";
        sleep(30);
        exit(0);
    case 'hold':
        // A grandchild in a session of its own keeps the output pipe open.
        proc_open('setsid sleep ' . ($rest[1] ?? '60') . ' &', [0 => ['file', '/dev/null', 'r'], 1 => STDOUT, 2 => STDERR], $pipes);
        echo "started\n";
        sleep(30);
        exit(0);
    case 'core':
        // Says the password it was given back, as a careless plug-in might.
        $password = rtrim($stdin, "\n");
        echo "Installing with $password\n";
        foreach ($args as $arg) {
            echo "arg $arg\n";
        }
        fwrite(STDERR, "Error: password $password is too weak\n");
        exit(1);
}
echo "unknown command\n";
exit(0);
