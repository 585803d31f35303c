<?php
// Stands in for wp-cli.phar: records every run (arguments and standard
// input) and does what the installer asks of WP-CLI with WordPress's own
// code: "config create" writes wp-config.php, "core install" runs
// WordPress's installer against the database.
$args = array_slice($argv, 1);
$stdin = '';
foreach ($args as $arg) {
    if ($arg === '--prompt=admin_password') {
        $stdin = (string) fgets(STDIN);
    }
}
if ($log = getenv('WP_STANDIN_LOG')) {
    file_put_contents($log, json_encode(['args' => $args, 'stdin' => $stdin]) . "\n", FILE_APPEND);
}
$options = [];
$words = [];
foreach ($args as $arg) {
    if (preg_match('/^--([^=]+)=(.*)$/s', $arg, $m)) {
        $options[$m[1]] = $m[2];
    } elseif (strncmp($arg, '--', 2) !== 0) {
        $words[] = $arg;
    }
}
$site = $options['path'];
$command = implode(' ', $words);
if ($command === 'config create') {
    $config = "<?php\n"
        . 'define(\'DB_NAME\', ' . var_export($options['dbname'], true) . ");\n"
        . 'define(\'DB_USER\', ' . var_export($options['dbuser'], true) . ");\n"
        . 'define(\'DB_PASSWORD\', ' . var_export($options['dbpass'], true) . ");\n"
        . 'define(\'DB_HOST\', ' . var_export($options['dbhost'], true) . ");\n"
        . "define('DB_CHARSET', 'utf8mb4');\ndefine('DB_COLLATE', '');\n\$table_prefix = 'wp_';\n"
        . "if (!defined('ABSPATH')) { define('ABSPATH', __DIR__ . '/'); }\nrequire_once ABSPATH . 'wp-settings.php';\n";
    file_put_contents("$site/wp-config.php", $config);
    echo "Success: Generated 'wp-config.php' file.\n";
    exit(0);
}
if ($command === 'core install') {
    $password = rtrim($stdin, "\n");
    if (getenv('WP_STANDIN_FAIL')) {
        // As a careless plug-in might: the password in the output.
        echo "Installing with $password\n";
        fwrite(STDERR, "Error: the password $password was refused\n");
        exit(1);
    }
    define('WP_INSTALLING', true);
    require "$site/wp-load.php";
    require_once ABSPATH . 'wp-admin/includes/upgrade.php';
    $result = wp_install($options['title'], $options['admin_user'], $options['admin_email'], true, '', $password);
    update_option('siteurl', $options['url']);
    update_option('home', $options['url']);
    echo "Success: WordPress installed successfully (user {$result['user_id']}).\n";
    exit(0);
}
fwrite(STDERR, "Error: unexpected command $command\n");
exit(1);
